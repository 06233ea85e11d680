// Serving HTTP from JavaScript is not available; the server is native.
import { unsupportedClass, unsupportedFunction } from "ext:kelp_web/not_supported.js";

export const serve = unsupportedFunction("Kelp.serve");
