// Foreign functions are not available.
import { unsupportedClass, unsupportedFunction } from "ext:kelp_web/not_supported.js";

export const dlopen = unsupportedFunction("Kelp.dlopen");
export const UnsafeCallback = unsupportedClass("UnsafeCallback");
export const UnsafePointer = unsupportedClass("UnsafePointer");
export const UnsafePointerView = unsupportedClass("UnsafePointerView");
export const UnsafeFnPointer = unsupportedClass("UnsafeFnPointer");
