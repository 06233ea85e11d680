// Installs the foreign-function entry points on Kelp.
import { dlopen, UnsafeCallback, UnsafePointer, UnsafePointerView, UnsafeFnPointer } from "ext:kelp_ffi/ffi.js";

const ns = globalThis.Kelp;
ns.dlopen = dlopen;
ns.UnsafeCallback = UnsafeCallback;
ns.UnsafePointer = UnsafePointer;
ns.UnsafePointerView = UnsafePointerView;
ns.UnsafeFnPointer = UnsafeFnPointer;
