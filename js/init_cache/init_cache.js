// Installs caches, CacheStorage and Cache.
import { Cache, CacheStorage, cacheStorage } from "ext:kelp_cache/cache.js";
import { applyToGlobal, nonEnumerable } from "ext:kelp/kelp.js";

applyToGlobal({
  caches: {
    enumerable: true,
    configurable: true,
    get: cacheStorage,
  },
  CacheStorage: nonEnumerable(CacheStorage),
  Cache: nonEnumerable(Cache),
});
