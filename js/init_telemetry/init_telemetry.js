// Installs Kelp.telemetry.
import { telemetry } from "ext:kelp_telemetry/telemetry.js";

const ns = globalThis.Kelp;
ns.telemetry = telemetry;
