// DOMException with the legacy numeric codes of its well-known names.
import { PlatformObject, serializable } from "ext:kelp_web/platform_object.js";

const codes = {
  IndexSizeError: 1,
  HierarchyRequestError: 3,
  WrongDocumentError: 4,
  InvalidCharacterError: 5,
  NoModificationAllowedError: 7,
  NotFoundError: 8,
  NotSupportedError: 9,
  InUseAttributeError: 10,
  InvalidStateError: 11,
  SyntaxError: 12,
  InvalidModificationError: 13,
  NamespaceError: 14,
  InvalidAccessError: 15,
  TypeMismatchError: 17,
  SecurityError: 18,
  NetworkError: 19,
  AbortError: 20,
  URLMismatchError: 21,
  QuotaExceededError: 22,
  TimeoutError: 23,
  InvalidNodeTypeError: 24,
  DataCloneError: 25,
};

const kName = Symbol("name");
const kMessage = Symbol("message");

function check(object) {
  if (object === null || typeof object !== "object" || !(kName in object)) throw new TypeError("Illegal invocation");
  return object;
}

// A platform object (so it clones with its name and message) whose
// prototype chain still runs through Error.prototype.
export class DOMException extends PlatformObject {
  constructor(message = "", options = "Error") {
    super();
    let name = options;
    if (options !== null && typeof options === "object") {
      name = "name" in options ? options.name : "Error";
      if ("cause" in options) {
        Object.defineProperty(this, "cause", { value: options.cause, writable: true, configurable: true });
      }
    }
    this[kMessage] = String(message);
    this[kName] = String(name);
    // Captured once name and message are set, so the stack reads
    // "<name>: <message>".
    Error.captureStackTrace?.(this, DOMException);
  }

  get name() {
    return check(this)[kName];
  }

  get message() {
    return check(this)[kMessage];
  }

  get code() {
    return codes[check(this)[kName]] ?? 0;
  }

  get [Symbol.toStringTag]() {
    return "DOMException";
  }
}
Object.setPrototypeOf(DOMException.prototype, Error.prototype);
// Interface attributes are enumerable, so a record conversion of the
// prototype reaches their brand checks.
for (const k of ["name", "message", "code"]) Object.defineProperty(DOMException.prototype, k, { enumerable: true });
serializable(DOMException, "DOMException", (e) => [e.name, e.message], (e, [name, message]) => {
  e[kMessage] = String(message);
  e[kName] = String(name);
  Error.captureStackTrace?.(e);
});

const constants = {
  INDEX_SIZE_ERR: 1,
  DOMSTRING_SIZE_ERR: 2,
  HIERARCHY_REQUEST_ERR: 3,
  WRONG_DOCUMENT_ERR: 4,
  INVALID_CHARACTER_ERR: 5,
  NO_DATA_ALLOWED_ERR: 6,
  NO_MODIFICATION_ALLOWED_ERR: 7,
  NOT_FOUND_ERR: 8,
  NOT_SUPPORTED_ERR: 9,
  INUSE_ATTRIBUTE_ERR: 10,
  INVALID_STATE_ERR: 11,
  SYNTAX_ERR: 12,
  INVALID_MODIFICATION_ERR: 13,
  NAMESPACE_ERR: 14,
  INVALID_ACCESS_ERR: 15,
  VALIDATION_ERR: 16,
  TYPE_MISMATCH_ERR: 17,
  SECURITY_ERR: 18,
  NETWORK_ERR: 19,
  ABORT_ERR: 20,
  URL_MISMATCH_ERR: 21,
  QUOTA_EXCEEDED_ERR: 22,
  TIMEOUT_ERR: 23,
  INVALID_NODE_TYPE_ERR: 24,
  DATA_CLONE_ERR: 25,
};
for (const [k, v] of Object.entries(constants)) {
  Object.defineProperty(DOMException, k, { value: v, enumerable: true });
  Object.defineProperty(DOMException.prototype, k, { value: v, enumerable: true });
}
