// Installs Storage, sessionStorage and localStorage.
import { localStorage, sessionStorage, Storage } from "ext:kelp_webstorage/webstorage.js";
import { applyToGlobal, getterOnly, nonEnumerable } from "ext:kelp/kelp.js";

applyToGlobal({
  Storage: nonEnumerable(Storage),
  sessionStorage: getterOnly(sessionStorage),
  localStorage: getterOnly(localStorage),
});
