// Installs crypto, Crypto, CryptoKey and SubtleCrypto.
import { Crypto, crypto, CryptoKey, SubtleCrypto } from "ext:kelp_crypto/crypto.js";
import { applyToGlobal, nonEnumerable, readOnly } from "ext:kelp/kelp.js";

applyToGlobal({
  CryptoKey: nonEnumerable(CryptoKey),
  Crypto: nonEnumerable(Crypto),
  SubtleCrypto: nonEnumerable(SubtleCrypto),
  crypto: readOnly(crypto),
});
