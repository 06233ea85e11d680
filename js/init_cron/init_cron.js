// Installs Kelp.cron.
import { cron } from "ext:kelp_cron/cron.js";

const ns = globalThis.Kelp;
ns.cron = cron;
