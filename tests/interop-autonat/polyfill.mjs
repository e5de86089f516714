// node 20 lacks Promise.withResolvers, which the libp2p modules use.
if (!Promise.withResolvers) {
  Promise.withResolvers = function () { let resolve, reject; const promise = new this((a, b) => { resolve = a; reject = b; }); return { promise, resolve, reject }; };
}
