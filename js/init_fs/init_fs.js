// Installs the file-system functions on Kelp.
import {
  writeFileSync,
  writeFile,
  writeTextFileSync,
  writeTextFile,
  readTextFile,
  readTextFileSync,
  readFile,
  readFileSync,
  chmodSync,
  chmod,
  chown,
  chownSync,
  copyFileSync,
  cwd,
  makeTempDirSync,
  makeTempDir,
  makeTempFileSync,
  makeTempFile,
  mkdirSync,
  mkdir,
  chdir,
  copyFile,
  readDirSync,
  readDir,
  readLinkSync,
  readLink,
  realPathSync,
  realPath,
  removeSync,
  remove,
  renameSync,
  rename,
  statSync,
  lstatSync,
  stat,
  lstat,
  truncateSync,
  truncate,
  FsFile,
  open,
  openSync,
  create,
  createSync,
  symlink,
  symlinkSync,
  link,
  linkSync,
  utime,
  utimeSync,
  umask,
} from "ext:kelp_fs/fs.js";

const ns = globalThis.Kelp;
ns.writeFileSync = writeFileSync;
ns.writeFile = writeFile;
ns.writeTextFileSync = writeTextFileSync;
ns.writeTextFile = writeTextFile;
ns.readTextFile = readTextFile;
ns.readTextFileSync = readTextFileSync;
ns.readFile = readFile;
ns.readFileSync = readFileSync;
ns.chmodSync = chmodSync;
ns.chmod = chmod;
ns.chown = chown;
ns.chownSync = chownSync;
ns.copyFileSync = copyFileSync;
ns.cwd = cwd;
ns.makeTempDirSync = makeTempDirSync;
ns.makeTempDir = makeTempDir;
ns.makeTempFileSync = makeTempFileSync;
ns.makeTempFile = makeTempFile;
ns.mkdirSync = mkdirSync;
ns.mkdir = mkdir;
ns.chdir = chdir;
ns.copyFile = copyFile;
ns.readDirSync = readDirSync;
ns.readDir = readDir;
ns.readLinkSync = readLinkSync;
ns.readLink = readLink;
ns.realPathSync = realPathSync;
ns.realPath = realPath;
ns.removeSync = removeSync;
ns.remove = remove;
ns.renameSync = renameSync;
ns.rename = rename;
ns.statSync = statSync;
ns.lstatSync = lstatSync;
ns.stat = stat;
ns.lstat = lstat;
ns.truncateSync = truncateSync;
ns.truncate = truncate;
ns.FsFile = FsFile;
ns.open = open;
ns.openSync = openSync;
ns.create = create;
ns.createSync = createSync;
ns.symlink = symlink;
ns.symlinkSync = symlinkSync;
ns.link = link;
ns.linkSync = linkSync;
ns.utime = utime;
ns.utimeSync = utimeSync;
ns.umask = umask;
