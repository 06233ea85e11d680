// Installs Kelp.UnsafeWindowSurface.
import { UnsafeWindowSurface } from "ext:kelp_webgpu/surface.js";

const ns = globalThis.Kelp;
ns.UnsafeWindowSurface = UnsafeWindowSurface;
