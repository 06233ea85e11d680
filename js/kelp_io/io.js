// Standard input, output and error as Kelp.stdin/stdout/stderr.
const ops = () => globalThis.Kelp.core.ops;

export const SeekMode = Object.freeze({
  0: "Start",
  1: "Current",
  2: "End",
  Start: 0,
  Current: 1,
  End: 2,
});

class StdStream {
  #fd;
  constructor(fd) {
    this.#fd = fd;
  }
  get rid() {
    return this.#fd;
  }
  isTerminal() {
    return ops().op_io_is_terminal(this.#fd);
  }
  close() {
    ops().op_io_close_std(this.#fd);
  }
}

class Stdin extends StdStream {
  constructor() {
    super(0);
  }
  readSync(buffer) {
    const n = ops().op_io_read_sync(0, buffer);
    return n === 0 && buffer.byteLength > 0 ? null : n;
  }
  async read(buffer) {
    return this.readSync(buffer);
  }
  setRaw() {
    throw new TypeError("Raw mode is not available");
  }
  get readable() {
    const self = this;
    return new ReadableStream({
      pull(controller) {
        const buf = new Uint8Array(16384);
        const n = self.readSync(buf);
        if (n === null) controller.close();
        else controller.enqueue(buf.subarray(0, n));
      },
    });
  }
}

class Stdout extends StdStream {
  writeSync(data) {
    return ops().op_io_write_sync(this.rid, data);
  }
  async write(data) {
    return this.writeSync(data);
  }
  get writable() {
    const self = this;
    return new WritableStream({
      write(chunk) {
        let rest = chunk;
        while (rest.byteLength > 0) rest = rest.subarray(self.writeSync(rest));
      },
    });
  }
}

export const stdin = new Stdin();
export const stdout = new Stdout(1);
export const stderr = new Stdout(2);
