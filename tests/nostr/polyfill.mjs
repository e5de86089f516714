// The test peers' runner preloads a polyfill.mjs from every folder; node 20 already has
// everything the Nostr modules use.
