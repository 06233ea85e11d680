// TLS sockets are not available yet.
import { unsupportedClass, unsupportedFunction } from "ext:kelp_web/not_supported.js";

export const connectTls = unsupportedFunction("Kelp.connectTls");
export const listenTls = unsupportedFunction("Kelp.listenTls");
export const startTls = unsupportedFunction("Kelp.startTls");
