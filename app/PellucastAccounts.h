#pragma once
// The service accounts the window has loaded from key files, remembered by
// client email in a JSON file in the user's data folder. The private keys
// are kept in protected form only, as the key file keeps its key.

#include <string>
#include <vector>

struct TqorAccount {
  std::string ClientEmail;
  std::string PrivateKeyId;
  std::string ProjectId;
  // The key's protected line as stored; read it with qorReadSecret.
  std::string StoredKey;
};

inline constexpr const char* qorAccountsFileName = "accounts.json";

// The remembered accounts, ordered by client email. A missing file is an
// empty list; a file that is not ours raises Exception naming it.
std::vector<TqorAccount> qorReadAccounts(const std::string& File);

// Replaces the file atomically by a new one (0600, its folder 0700 when
// made; a symbolic link there is replaced, not followed).
void qorWriteAccounts(const std::string& File, const std::vector<TqorAccount>& Accounts);

// Renames an unreadable File to File.unreadable-<Time> (a number added when
// that name is taken), so that a new list does not overwrite it. Returns the
// new name; raises EFCreateError when it cannot be renamed.
std::string qorSetAccountsAside(const std::string& File, const std::string& Time);

// Adds the account, or replaces the one with the same client email; the
// key (plain text) is protected here.
void qorRememberAccount(std::vector<TqorAccount>& Accounts, const std::string& ClientEmail,
                        const std::string& PrivateKeyId, const std::string& ProjectId, const std::string& PrivateKey);
