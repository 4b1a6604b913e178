// Secrets written the way the server stores and reads them: upstream keys
// sealed with the keyring, API keys kept as their SHA-256, row ids.

import { createCipheriv, createHash, randomBytes, randomInt } from "node:crypto";

// A fresh keyring of one version, as ENCRYPTION_KEYS and
// ENCRYPTION_ACTIVE_KEY give it to the server.
export function newKeyring(version = "v1") {
  const key = randomBytes(32);
  return { version, key, keys: `${version}:${key.toString("hex")}`, active: version };
}

// "enc:<version>:<nonce>:<tag>:<ciphertext>": AES-256-GCM with a 12-byte
// nonce, no associated data, lower-case hexadecimal.
export function seal(keyring, plaintext) {
  const nonce = randomBytes(12);
  const cipher = createCipheriv("aes-256-gcm", keyring.key, nonce);
  const sealed = Buffer.concat([cipher.update(Buffer.from(plaintext, "utf8")), cipher.final()]);
  const tag = cipher.getAuthTag();
  return ["enc", keyring.version, nonce.toString("hex"), tag.toString("hex"), sealed.toString("hex")].join(":");
}

export function sha256Hex(text) {
  return createHash("sha256").update(text, "utf8").digest("hex");
}

// An API key as the key service issues it: "sk-qv-" and 32 characters of
// URL-safe base64 from 25 random bytes; stored as its hash and a
// 14-character display prefix.
export function newApiKey() {
  const secret = randomBytes(25).toString("base64url").slice(0, 32);
  const key = `sk-qv-${secret}`;
  return { key, hash: sha256Hex(key), prefix: key.slice(0, 14) };
}

const ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";

// A row id of the same shape as the server's: 24 characters, a letter
// first.
export function rowId() {
  let id = ALPHABET[randomInt(26)];
  while (id.length < 24) id += ALPHABET[randomInt(ALPHABET.length)];
  return id;
}
