/*
 * Loads the account list from a JSON object whose "accounts" array holds one object per account,
 * and saves it in the same shape. The vector belongs to the caller: qorRememberAccount changes
 * only memory, so a change reaches the disk when qorWriteAccounts is next called with it. A key is
 * protected once, in qorRememberAccount, and its stored text then passes unchanged through writing
 * and reading. After qorReadAccounts throws, qorSetAccountsAside can free the file name before a
 * new list is saved.
 */
#include "app/PellucastAccounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/qorBase_Classes.h"
#include "common/qorFile.h"
#include "common/qorProtect.h"

namespace {

using TJSON = nlohmann::ordered_json;

std::string Text(const TJSON& Object, const char* Member) {
  const auto it = Object.find(Member);
  return it != Object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void SortByEmail(std::vector<TqorAccount>& Accounts) {
  std::sort(Accounts.begin(), Accounts.end(),
            [](const TqorAccount& A, const TqorAccount& B) { return A.ClientEmail < B.ClientEmail; });
}

}  // namespace

std::vector<TqorAccount> qorReadAccounts(const std::string& File) {
  std::vector<TqorAccount> accounts;
  const auto bytes = qorReadWholeFileIfExists(File);
  if (!bytes) return accounts;
  // With exceptions off, broken JSON yields a discarded value that is no object, so a syntax error
  // and a wrong shape both end in the Exception below. An empty file takes that path too; only a
  // missing one counts as no accounts.
  const TJSON j = TJSON::parse(*bytes, nullptr, false);
  if (!j.is_object() || !j.contains("accounts") || !j["accounts"].is_array())
    throw Exception("The remembered accounts in \"" + File + "\" cannot be read: the file is not a list of accounts.");
  for (const TJSON& a : j["accounts"]) {
    if (!a.is_object()) continue;
    TqorAccount account{Text(a, "client_email"), Text(a, "private_key_id"), Text(a, "project_id"),
                        Text(a, "private_key")};
    // The email is the key qorRememberAccount searches by, so an entry without one is dropped.
    // Other missing members just stay empty.
    if (!account.ClientEmail.empty()) accounts.push_back(std::move(account));
  }
  SortByEmail(accounts);
  return accounts;
}

void qorWriteAccounts(const std::string& File, const std::vector<TqorAccount>& Accounts) {
  const std::filesystem::path folder = std::filesystem::path(File).parent_path();
  if (!folder.empty()) {
    std::error_code ignored;
    // Made private to the user; the write below reports a folder it could not make.
    if (std::filesystem::create_directories(folder, ignored)) ::chmod(folder.c_str(), 0700);
  }
  TJSON list = TJSON::array();
  for (const TqorAccount& a : Accounts) {
    list.push_back({{"client_email", a.ClientEmail},
                    {"private_key_id", a.PrivateKeyId},
                    {"project_id", a.ProjectId},
                    {"private_key", a.StoredKey}});
  }
  const TJSON j = {{"accounts", list}};
  // The replace handler substitutes bytes that are not valid UTF-8; the default one would throw
  // and nothing would be saved.
  qorWritePrivateFileAtomic(File, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::string qorSetAccountsAside(const std::string& File, const std::string& Time) {
  const std::string base = File + ".unreadable-" + Time;
  for (int n = 1; n < 100; ++n) {
    // The first try has no number: base, then base-2, up to base-99.
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    // link() never replaces: an earlier copy set aside stays as it was.
    if (::link(File.c_str(), aside.c_str()) == 0) {
      if (::unlink(File.c_str()) != 0) {
        // Saved first, because the unlink that takes back the new name may overwrite errno.
        const int err = errno;
        ::unlink(aside.c_str());
        throw EFCreateError(qorFormat("Cannot rename file \"%s\". %s", File.c_str(), std::strerror(err)));
      }
      return aside;
    }
    // Only a taken name is worth another number; other errors would repeat.
    if (errno != EEXIST)
      throw EFCreateError(qorFormat("Cannot create file \"%s\". %s", aside.c_str(), std::strerror(errno)));
  }
  throw EFCreateError(qorFormat("Cannot create file \"%s\". %s", base.c_str(), std::strerror(EEXIST)));
}

void qorRememberAccount(std::vector<TqorAccount>& Accounts, const std::string& ClientEmail,
                        const std::string& PrivateKeyId, const std::string& ProjectId, const std::string& PrivateKey) {
  TqorAccount account{ClientEmail, PrivateKeyId, ProjectId, qorProtectText(PrivateKey)};
  const auto it = std::find_if(Accounts.begin(), Accounts.end(),
                               [&](const TqorAccount& A) { return A.ClientEmail == ClientEmail; });
  // Replacing in place keeps the order, since the sort key is unchanged.
  if (it != Accounts.end()) {
    *it = std::move(account);
    return;
  }
  Accounts.push_back(std::move(account));
  SortByEmail(Accounts);
}
