// File-system functions over POSIX ops. The promise forms run the same
// native call and settle with its result.
const ops = () => globalThis.Kelp.core.ops;

function pathOf(p) {
  if (p instanceof URL) {
    if (p.protocol !== "file:") throw new TypeError("Must be a file URL.");
    return decodeURIComponent(p.pathname);
  }
  return String(p);
}

function toStat(s) {
  const date = (ms) => (ms === null || ms === undefined ? null : new Date(ms));
  return {
    isFile: s.isFile,
    isDirectory: s.isDirectory,
    isSymlink: s.isSymlink,
    size: s.size,
    mtime: date(s.mtime),
    atime: date(s.atime),
    birthtime: null,
    ctime: date(s.ctime),
    dev: s.dev,
    ino: s.ino,
    mode: s.mode,
    nlink: s.nlink,
    uid: s.uid,
    gid: s.gid,
    rdev: s.rdev,
    blksize: s.blksize,
    blocks: s.blocks,
    isBlockDevice: s.isBlockDevice,
    isCharDevice: s.isCharDevice,
    isFifo: s.isFifo,
    isSocket: s.isSocket,
  };
}

// The promise form of a sync function; an optional signal aborts before
// the call starts.
function promised(fn) {
  return async (...args) => fn(...args);
}

export function readFileSync(path) {
  return ops().op_fs_read_file(pathOf(path));
}
export async function readFile(path, options = {}) {
  options?.signal?.throwIfAborted();
  return readFileSync(path);
}

export function readTextFileSync(path) {
  return new TextDecoder().decode(readFileSync(path));
}
export async function readTextFile(path, options = {}) {
  options?.signal?.throwIfAborted();
  return readTextFileSync(path);
}

export function writeFileSync(path, data, options = {}) {
  if (!(data instanceof Uint8Array)) throw new TypeError("data must be a Uint8Array");
  ops().op_fs_write_file(pathOf(path), data, options ?? {});
}
export async function writeFile(path, data, options = {}) {
  options?.signal?.throwIfAborted();
  if (data instanceof ReadableStream) {
    const chunks = [];
    for await (const chunk of data) chunks.push(chunk);
    const total = chunks.reduce((n, c) => n + c.byteLength, 0);
    const all = new Uint8Array(total);
    let o = 0;
    for (const c of chunks) {
      all.set(c, o);
      o += c.byteLength;
    }
    data = all;
  }
  writeFileSync(path, data, options);
}

export function writeTextFileSync(path, data, options = {}) {
  writeFileSync(path, new TextEncoder().encode(String(data)), options);
}
export async function writeTextFile(path, data, options = {}) {
  options?.signal?.throwIfAborted();
  if (data instanceof ReadableStream) {
    let text = "";
    for await (const chunk of data) text += chunk;
    data = text;
  }
  writeTextFileSync(path, data, options);
}

export function statSync(path) {
  return toStat(ops().op_fs_stat(pathOf(path), false));
}
export const stat = promised(statSync);
export function lstatSync(path) {
  return toStat(ops().op_fs_stat(pathOf(path), true));
}
export const lstat = promised(lstatSync);

export function mkdirSync(path, options = {}) {
  ops().op_fs_mkdir(pathOf(path), !!options?.recursive, options?.mode);
}
export const mkdir = promised(mkdirSync);

export function removeSync(path, options = {}) {
  ops().op_fs_remove(pathOf(path), !!options?.recursive);
}
export const remove = promised(removeSync);

export function renameSync(oldpath, newpath) {
  ops().op_fs_rename(pathOf(oldpath), pathOf(newpath));
}
export const rename = promised(renameSync);

export function copyFileSync(from, to) {
  ops().op_fs_copy_file(pathOf(from), pathOf(to));
}
export const copyFile = promised(copyFileSync);

export function readDirSync(path) {
  return ops().op_fs_read_dir(pathOf(path))[Symbol.iterator]();
}
export async function* readDir(path) {
  yield* ops().op_fs_read_dir(pathOf(path));
}

export function readLinkSync(path) {
  return ops().op_fs_read_link(pathOf(path));
}
export const readLink = promised(readLinkSync);

export function realPathSync(path) {
  return ops().op_fs_realpath(pathOf(path));
}
export const realPath = promised(realPathSync);

export function chmodSync(path, mode) {
  ops().op_fs_chmod(pathOf(path), mode);
}
export const chmod = promised(chmodSync);

export function chownSync(path, uid, gid) {
  ops().op_fs_chown(pathOf(path), uid, gid);
}
export const chown = promised(chownSync);

export function cwd() {
  return ops().op_fs_cwd();
}

export function chdir(directory) {
  ops().op_fs_chdir(pathOf(directory));
}

export function makeTempDirSync(options = {}) {
  return ops().op_fs_make_temp(options?.dir ?? null, options?.prefix ?? null, options?.suffix ?? null, true);
}
export const makeTempDir = promised(makeTempDirSync);

export function makeTempFileSync(options = {}) {
  return ops().op_fs_make_temp(options?.dir ?? null, options?.prefix ?? null, options?.suffix ?? null, false);
}
export const makeTempFile = promised(makeTempFileSync);

export function truncateSync(path, len = 0) {
  ops().op_fs_truncate(pathOf(path), len);
}
export const truncate = promised(truncateSync);

export function symlinkSync(oldpath, newpath, _options = undefined) {
  ops().op_fs_symlink(pathOf(oldpath), pathOf(newpath));
}
export const symlink = promised(symlinkSync);

export function linkSync(oldpath, newpath) {
  ops().op_fs_link(pathOf(oldpath), pathOf(newpath));
}
export const link = promised(linkSync);

function seconds(t) {
  return t instanceof Date ? t.getTime() / 1000 : Number(t);
}
export function utimeSync(path, atime, mtime) {
  ops().op_fs_utime(pathOf(path), seconds(atime), seconds(mtime));
}
export const utime = promised(utimeSync);

export function umask(mask = undefined) {
  return ops().op_fs_umask(mask);
}

const kRid = Symbol("rid");

export class FsFile {
  constructor(rid, key = undefined) {
    if (key !== kRid) throw new TypeError("Illegal constructor");
    this[kRid] = rid;
  }

  readSync(buffer) {
    const n = ops().op_fs_file_read(this[kRid], buffer);
    return n === 0 && buffer.byteLength > 0 ? null : n;
  }
  async read(buffer) {
    return this.readSync(buffer);
  }

  writeSync(data) {
    return ops().op_fs_file_write(this[kRid], data);
  }
  async write(data) {
    return this.writeSync(data);
  }

  seekSync(offset, whence) {
    return ops().op_fs_file_seek(this[kRid], Number(offset), whence);
  }
  async seek(offset, whence) {
    return this.seekSync(offset, whence);
  }

  statSync() {
    return toStat(ops().op_fs_file_stat(this[kRid]));
  }
  async stat() {
    return this.statSync();
  }

  truncateSync(len = 0) {
    ops().op_fs_file_truncate(this[kRid], len);
  }
  async truncate(len = 0) {
    this.truncateSync(len);
  }

  syncSync() {
    ops().op_fs_file_sync(this[kRid]);
  }
  async sync() {
    this.syncSync();
  }

  close() {
    ops().op_fs_close(this[kRid]);
  }

  get readable() {
    const file = this;
    return new ReadableStream({
      pull(controller) {
        const buf = new Uint8Array(65536);
        const n = file.readSync(buf);
        if (n === null) {
          file.close();
          controller.close();
        } else {
          controller.enqueue(buf.subarray(0, n));
        }
      },
      cancel() {
        file.close();
      },
    });
  }

  get writable() {
    const file = this;
    return new WritableStream({
      write(chunk) {
        let rest = chunk;
        while (rest.byteLength > 0) rest = rest.subarray(file.writeSync(rest));
      },
      close() {
        file.close();
      },
      abort() {
        file.close();
      },
    });
  }

  get [Symbol.toStringTag]() {
    return "FsFile";
  }
}

export function openSync(path, options = { read: true }) {
  return new FsFile(ops().op_fs_open(pathOf(path), options ?? { read: true }), kRid);
}
export const open = promised(openSync);

export function createSync(path) {
  return openSync(path, { read: true, write: true, truncate: true, create: true });
}
export const create = promised(createSync);
