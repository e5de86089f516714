// Node 20 lacks Promise.withResolvers, which js-libp2p uses; loaded with --import.
if (!Promise.withResolvers) Promise.withResolvers = function () { let resolve, reject; const promise = new this((a, b) => { resolve = a; reject = b }); return { promise, resolve, reject } }
