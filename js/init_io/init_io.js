// Installs SeekMode and the standard streams on Kelp.
import { SeekMode, stdin, stdout, stderr } from "ext:kelp_io/io.js";

const ns = globalThis.Kelp;
ns.SeekMode = SeekMode;
ns.stdin = stdin;
ns.stdout = stdout;
ns.stderr = stderr;
