// OS signals belong to the server process, not to page code.
import { notSupported } from "ext:kelp_web/not_supported.js";

export function addSignalListener(_signal, _handler) {
  notSupported("Kelp.addSignalListener");
}

export function removeSignalListener(_signal, _handler) {
  notSupported("Kelp.removeSignalListener");
}
