/*
 * Classifies store account records, matches them by identity and renders them for logs. The kind
 * checks compare the account type's identifier, and the duplicate check and the identity lookup
 * build on identityText, which brings differently stored identifiers to one text form. The log
 * functions replace identities with a shortened SHA-256, so lines about one account can be matched
 * without showing who it is. No state is kept between calls.
 */
#include "platform/store/account.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "platform/runtime/format.h"

namespace platform::store {

using accounts::AccountRef;

namespace {

// A null account, or one without a type, is of no kind, so the checks built on this accept null.
bool hasType(const AccountRef& account, const char* type) {
  return account && account->accountType() && account->accountType()->identifier() == type;
}

std::string lowercase(std::string s) {
  // Works byte by byte, so letters that UTF-8 encodes in several bytes are not folded. The
  // unsigned char parameter is needed because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A DSID as text, whatever number type or string it was stored as.
std::optional<std::string> identityText(const Value* value) {
  if (!value) return std::nullopt;
  if (const auto* s = value->asString()) {
    if (s->empty()) return std::nullopt;
    return *s;
  }
  // The integer 42 and the string "42" both become "42" and so compare equal. An integer that
  // asInt64 cannot give counts as absent, like an empty string.
  if (value->isInteger()) {
    if (auto n = value->asInt64()) return std::to_string(*n);
  }
  return std::nullopt;
}

}  // namespace

bool isStoreAccount(const AccountRef& account) {
  return hasType(account, accounts::kAccountTypeZuvioStore) ||
         hasType(account, accounts::kAccountTypeZuvioStoreSandbox);
}
bool isSandboxAccount(const AccountRef& account) {
  return hasType(account, accounts::kAccountTypeZuvioStoreSandbox);
}
bool isLocalAccount(const AccountRef& account) {
  return isStoreAccount(account) && account->identifier() == kLocalAccountBackingIdentifier;
}
bool isCloudAccount(const AccountRef& account) {
  return hasType(account, accounts::kAccountTypeNuvari);
}
bool isIdentityAccount(const AccountRef& account) {
  return hasType(account, accounts::kAccountTypeKelm);
}

bool isDuplicateAccount(const AccountRef& account, const AccountRef& other) {
  if (!isStoreAccount(account) || !isStoreAccount(other)) return false;
  // The same identifier means the same record, which is not a duplicate of itself.
  if (account->identifier() == other->identifier()) return false;
  auto dsid = identityText(account->accountPropertyForKey(kPropertyDSID));
  auto otherDSID = identityText(other->accountPropertyForKey(kPropertyDSID));
  if (dsid && otherDSID) return *dsid == *otherDSID;
  // With a DSID on one side alone the identity cannot be confirmed, so equal usernames do not make
  // the two duplicates.
  if (dsid || otherDSID) return false;
  // Checking one side for emptiness is enough: an empty name on the other cannot equal a non-empty
  // one.
  if (!account->username() || !other->username() || account->username()->empty()) return false;
  return lowercase(*account->username()) == lowercase(*other->username());
}

AccountRef storeAccountForIdentityAccount(const accounts::AccountStoreRef& store,
                                          const AccountRef& identityAccount) {
  if (!store || !identityAccount) return nullptr;
  auto altDSID = identityText(identityAccount->accountPropertyForKey(kPropertyAltDSID));
  if (!altDSID) return nullptr;
  auto type = store->accountTypeWithAccountTypeIdentifier(accounts::kAccountTypeZuvioStore);
  auto list = store->accountsWithAccountType(type);
  if (!list) return nullptr;
  for (const auto& account : *list) {
    // altDSID is known to be set here, so an account without one cannot match. The first match in
    // the store's order wins.
    if (identityText(account->accountPropertyForKey(kPropertyAltDSID)) == altDSID) return account;
  }
  return nullptr;
}

std::string hashForLog(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr)) {
    // A fixed text is returned on failure, so the input does not slip into the log.
    return "<hash unavailable>";
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  // 64 bits of the digest are enough to tell values apart in a log.
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    // High half first: the byte 0x3f becomes "3f", and eight bytes give 16 characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

std::string hashForLog(const Value* value) {
  if (!value || value->isNull()) return "(null)";
  if (const auto* s = value->asString()) return hashForLog(*s);
  return hashForLog(value->description());
}

std::string hashedDescription(const AccountRef& account) {
  if (!account) return "(null)";
  // Wrapped in a Value so that a missing username reaches the pointer overload as null and prints
  // "(null)". It is declared out here because the format call takes its address.
  std::optional<Value> username;
  if (account->username()) username = Value(*account->username());
  return format(
      "<ZuvioAccount: backingIdentifier = %@ | accountType = %@ | active = %{BOOL}d | "
      "altDSID = %@ | DSID = %@ | username = %@ | storefront = %@>",
      account->identifier(),
      account->accountType() ? account->accountType()->identifier() : std::string("(null)"),
      account->isActive(), hashForLog(account->accountPropertyForKey(kPropertyAltDSID)),
      hashForLog(account->accountPropertyForKey(kPropertyDSID)),
      hashForLog(username ? &*username : nullptr),
      hashForLog(account->accountPropertyForKey(kPropertyStorefrontIdentifier)));
}

}  // namespace platform::store
