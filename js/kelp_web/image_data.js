// ImageData: RGBA pixels in a Uint8ClampedArray.
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { PlatformObject, serializable } from "ext:kelp_web/platform_object.js";

const kData = Symbol("data");
const kWidth = Symbol("width");
const kHeight = Symbol("height");
const kColorSpace = Symbol("colorSpace");

export class ImageData extends PlatformObject {
  constructor(arg0, arg1, arg2 = undefined, arg3 = undefined) {
    if (arguments.length < 2) throw new TypeError("ImageData requires at least 2 arguments");
    super();
    let settings;
    if (arg0 instanceof Uint8ClampedArray) {
      const data = arg0;
      const width = arg1 >>> 0;
      if (data.length === 0 || data.length % 4 !== 0) {
        throw new DOMException("The input data length is not a non-zero multiple of 4.", "InvalidStateError");
      }
      if (width === 0) throw new DOMException("The source width is zero.", "IndexSizeError");
      const pixels = data.length / 4;
      if (pixels % width !== 0) {
        throw new DOMException("The input data length is not a multiple of (4 * width).", "IndexSizeError");
      }
      const height = arg2 === undefined ? pixels / width : arg2 >>> 0;
      if (height * width !== pixels) {
        throw new DOMException("The input data length is not equal to (4 * width * height).", "IndexSizeError");
      }
      this[kData] = data;
      this[kWidth] = width;
      this[kHeight] = height;
      settings = arg3;
    } else {
      const width = arg0 >>> 0;
      const height = arg1 >>> 0;
      if (width === 0) throw new DOMException("The source width is zero.", "IndexSizeError");
      if (height === 0) throw new DOMException("The source height is zero.", "IndexSizeError");
      this[kData] = new Uint8ClampedArray(width * height * 4);
      this[kWidth] = width;
      this[kHeight] = height;
      settings = arg2;
    }
    const cs = settings?.colorSpace ?? "srgb";
    if (cs !== "srgb" && cs !== "display-p3") throw new TypeError(`'${cs}' is not a valid color space`);
    this[kColorSpace] = cs;
  }

  get data() {
    return this[kData];
  }
  get width() {
    return this[kWidth];
  }
  get height() {
    return this[kHeight];
  }
  get colorSpace() {
    return this[kColorSpace];
  }
  get [Symbol.toStringTag]() {
    return "ImageData";
  }
}

serializable(ImageData, "ImageData", (d) => [d.data, d.width, d.height, d.colorSpace], (d, [data, w, h, cs]) => {
  if (!(data instanceof Uint8ClampedArray) || data.length !== w * h * 4) {
    throw new TypeError("Invalid serialized ImageData");
  }
  d[kData] = data;
  d[kWidth] = w;
  d[kHeight] = h;
  d[kColorSpace] = cs;
});
