// Installs the key-value store entry points on Kelp.
import { openKv, AtomicOperation, KvU64, KvListIterator } from "ext:kelp_kv/kv.js";

const ns = globalThis.Kelp;
ns.openKv = openKv;
ns.AtomicOperation = AtomicOperation;
ns.KvU64 = KvU64;
ns.KvListIterator = KvListIterator;
