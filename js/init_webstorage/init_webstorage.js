// Installs Storage, sessionStorage and localStorage.
import { localStorage, readsOnlyStoredItem, sessionStorage, Storage } from "ext:kelp_webstorage/webstorage.js";
import { applyToGlobal, getterOnly, nonEnumerable } from "ext:kelp/kelp.js";

applyToGlobal({
  Storage: nonEnumerable(Storage),
  sessionStorage: getterOnly(sessionStorage),
  localStorage: getterOnly(localStorage),
});

// For the renderer's global scan; fixed, so page code cannot swap it.
Object.defineProperty(globalThis, Symbol.for("Kelp.readsOnlyStoredItem"), { value: readsOnlyStoredItem });
