/*
 * Checks how a secret is sealed for storage under a pass phrase and opened again. The helpers
 * rebuild the stored form with OpenSSL alone: Key, Seal and Base64 make a value, Unbase64 and Open
 * take one apart. Each side of the code is thus tested against an outside reading, since a round
 * trip by itself would also pass if both sides shared the same mistake. The remaining tests cover
 * values without the "enc:" mark, the exact error messages, altered bytes and a failing random
 * source.
 */
#include "internal/auth/totp/secret_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "internal/auth/totp/random.h"

namespace nabix::totp {
namespace {

constexpr const char* kPassPhrase = "token-signing-secret";
constexpr const char* kSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// ---- An independent reading of the stored layout, with OpenSSL alone ----

std::string Key(const std::string& pass_phrase) {
  // The prefix is part of the stored format: with another one the key differs and values sealed
  // earlier no longer open. SHA-256 gives 32 bytes, just the key length AES-256 takes.
  const std::string material = "qelvo-mfa1:" + pass_phrase;
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(material.data(), material.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Base64(const std::string& data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. 60 bytes need 80 + 1; the returned count leaves out the NUL, and the
  // resize below drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, though it holds one byte.
  // Taking off one byte for each "=" gives the true length.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// GCM over nonce, with ciphertext and tag appended: the stored bytes.
std::string Seal(const std::string& key, const std::string& nonce, const std::string& plain) {
  // The key must be 32 bytes and the nonce 12, the default length for GCM here; OpenSSL gets bare
  // pointers and cannot check either.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  unsigned char tag[16];
  int n = 0;
  int f = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // GCM has no bytes left to write at this point, but the tag can be read only after the final
  // call.
  EVP_EncryptFinal_ex(ctx, nullptr, &f);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  return nonce + out + std::string(reinterpret_cast<char*>(tag), 16);
}

// The plain text, or "" when authentication fails.
std::string Open(const std::string& key, const std::string& sealed) {
  // The input must hold at least 28 bytes, 12 of nonce and 16 of tag, or the length of the body
  // would wrap around. A 60-byte value splits into 12, 32 and 16.
  const std::string nonce = sealed.substr(0, 12);
  const std::string body = sealed.substr(12, sealed.size() - 28);
  std::string tag = sealed.substr(sealed.size() - 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(body.size(), '\0');
  int n = 0;
  int f = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(body.data()),
                    static_cast<int>(body.size()));
  // The expected tag has to be set before the final call, which compares it. Until then the bytes
  // in out are unverified.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  const bool ok = EVP_DecryptFinal_ex(ctx, nullptr, &f) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : "";
}

TEST(SecretCipher, RoundTripWithAFreshNonceEachTime) {
  Result<std::string> a = EncryptSecret(kPassPhrase, kSecret);
  Result<std::string> b = EncryptSecret(kPassPhrase, kSecret);
  ASSERT_TRUE(a.ok() && b.ok());
  // The same inputs give different text because the nonce is drawn anew for each call.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(DecryptSecret(kPassPhrase, *a).value_or(""), kSecret);
  EXPECT_EQ(DecryptSecret(kPassPhrase, *b).value_or(""), kSecret);
  EXPECT_NE(a->find("enc:"), std::string::npos);
  EXPECT_EQ(a->find(kSecret), std::string::npos);
}

TEST(SecretCipher, StoredLayoutIsNonceCiphertextTag) {
  Result<std::string> stored = EncryptSecret(kPassPhrase, kSecret);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->substr(0, 4), "enc:");
  const std::string base64 = stored->substr(4);
  EXPECT_EQ(base64.size() % 4, 0u);  // padded
  const std::string sealed = Unbase64(base64);
  // 12 + 32 + 16 = 60 bytes. Stopping here on a wrong size also keeps Open's slicing in range.
  ASSERT_EQ(sealed.size(), 12 + std::string(kSecret).size() + 16);
  EXPECT_EQ(Open(Key(kPassPhrase), sealed), kSecret);
}

TEST(SecretCipher, ReadsValuesSealedElsewhere) {
  const std::string nonce = "0123456789ab";
  // The lengths vary the padding and the block count: "A" seals to 29 bytes and ends in one "=",
  // while 200 characters seal to 228 bytes, need no padding and span several 16-byte cipher
  // blocks.
  const std::string plain_texts[] = {kSecret, "A", std::string(200, 'Q')};
  for (const std::string& plain : plain_texts) {
    const std::string stored = "enc:" + Base64(Seal(Key(kPassPhrase), nonce, plain));
    EXPECT_EQ(DecryptSecret(kPassPhrase, stored).value_or("<error>"), plain) << stored;
  }
}

TEST(SecretCipher, PlainValuesPassThrough) {
  // Sealed values are known by a lower-case "enc:" at the very first character. Everything else
  // comes back unchanged, without trimming, even when it nearly has the mark.
  for (const char* value : {"ABCDEF", "", "enc", "ENC:AAAA", " enc:AAAA", "xenc:AAAA", kSecret}) {
    Result<std::string> got = DecryptSecret(kPassPhrase, value);
    ASSERT_TRUE(got.ok()) << value;
    EXPECT_EQ(*got, value);
  }
}

TEST(SecretCipher, DecryptionFailures) {
  const std::string nonce = "0123456789ab";
  const std::string sealed = Seal(Key(kPassPhrase), nonce, kSecret);
  // Under 12 bytes there is no whole nonce, and the value is too short. From 12 to 27 bytes the
  // nonce is there but a full tag is not, which counts as failed authentication. An added byte
  // fails as well, since the last 16 bytes are then no longer the tag. Base64 offsets count from
  // after "enc:", and an incomplete last group is reported at its start, so "QUI" fails at 0.
  const std::pair<std::string, std::string> cases[] = {
      {"enc:", "ciphertext too short"},
      {"enc:" + Base64(std::string(11, 'x')), "ciphertext too short"},
      {"enc:" + Base64(std::string(12, 'x')), "cipher: message authentication failed"},
      {"enc:" + Base64(std::string(27, 'x')), "cipher: message authentication failed"},
      {"enc:" + Base64(sealed.substr(0, sealed.size() - 1)),
       "cipher: message authentication failed"},
      {"enc:" + Base64(sealed + "x"), "cipher: message authentication failed"},
      {"enc:!!!!", "illegal base64 data at input byte 0"},
      {"enc:QUJD=", "illegal base64 data at input byte 4"},
      {"enc:QUI", "illegal base64 data at input byte 0"},
      {"enc:QUI=QUJD", "illegal base64 data at input byte 4"},
  };
  for (const auto& [stored, message] : cases) {
    Result<std::string> got = DecryptSecret(kPassPhrase, stored);
    ASSERT_FALSE(got.ok()) << stored;
    EXPECT_EQ(got.error().message(), message) << stored;
  }
  // Line ends inside the base64 are read past, as the standard decoder does.
  std::string wrapped = "enc:" + Base64(sealed);
  // Position 20 is 16 characters into the base64, between two groups of four.
  wrapped.insert(20, "\r\n");
  EXPECT_EQ(DecryptSecret(kPassPhrase, wrapped).value_or(""), kSecret);
}

TEST(SecretCipher, WrongPassPhraseAndEveryAlteredByteAreRefused) {
  Result<std::string> stored = EncryptSecret(kPassPhrase, kSecret);
  ASSERT_TRUE(stored.ok());
  // The pass phrase is used exactly as given: a change of case or a trailing space makes another
  // key.
  for (const char* other : {"token-signing-secreT", "token-signing-secret ", "x"}) {
    Result<std::string> got = DecryptSecret(other, *stored);
    ASSERT_FALSE(got.ok()) << other;
    EXPECT_EQ(got.error().message(), "cipher: message authentication failed");
  }
  const std::string sealed = Unbase64(stored->substr(4));
  for (size_t i = 0; i < sealed.size(); ++i) {  // nonce, ciphertext and tag alike
    std::string altered = sealed;
    // Flipping one bit and encoding again keeps the base64 valid, so the refusal comes from
    // authentication and not from decoding. The nonce is stored in the clear, yet changing it
    // fails too, because the tag depends on it.
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_FALSE(DecryptSecret(kPassPhrase, "enc:" + Base64(altered)).ok()) << "byte " << i;
  }
}

Error FailingSource(unsigned char*, size_t) { return errors::New("entropy pool closed"); }

TEST(SecretCipher, EncryptionRefusals) {
  // With both inputs empty the secret is reported, so it is checked first.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{kPassPhrase, ""}, "empty secret"},
      {{"", kSecret}, "empty pass phrase"},
      {{"", ""}, "empty secret"},
  };
  for (const auto& [input, message] : cases) {
    Result<std::string> got = EncryptSecret(input.first, input.second);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), message);
  }
  // No value sealed under the constant key of an empty pass phrase is opened.
  const std::string stored = "enc:" + Base64(Seal(Key(""), "0123456789ab", kSecret));
  // The value is sealed correctly under that key, so without the refusal it would open and there
  // would be no error to read.
  EXPECT_EQ(DecryptSecret("", stored).error().message(), "empty pass phrase");

  SetRandomSourceForTesting(FailingSource);
  Result<std::string> failed = EncryptSecret(kPassPhrase, kSecret);
  // The source is put back before the assertions, because a failed ASSERT leaves the test at once
  // and later tests would inherit the failing source.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "entropy pool closed");
}

}  // namespace
}  // namespace nabix::totp
