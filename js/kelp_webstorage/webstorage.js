// Web Storage is not available yet.
import { notSupported, unsupportedClass } from "ext:kelp_web/not_supported.js";

export const Storage = unsupportedClass("Storage");

export function sessionStorage() {
  return notSupported("sessionStorage");
}

export function localStorage() {
  return notSupported("localStorage");
}
