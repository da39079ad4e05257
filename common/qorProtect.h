#pragma once
// Protection of secrets at rest for the current user: AES-256-GCM under a
// random key kept in the user's data folder, written as one line of text
// "pc1:" + base64(nonce | ciphertext | tag).

#include <string>

// The name of the program's own folder inside the user's data folder; the
// program sets it at start. Setting it forgets the key read so far.
void qorSetProtectProgramFolder(const std::string& Name);

// The folder of the per-user key. Empty (the default) selects the program's
// folder in $XDG_DATA_HOME, or in ~/.local/share; with no program folder set
// either, there is none (empty): no key is made and protected values stay
// unreadable. Tests point it at a folder of their own. Setting it forgets the
// key read so far.
void qorSetProtectDataFolder(const std::string& Folder);
std::string qorProtectDataFolder();

// The protected line for Plain; an empty text stays empty. Creates the key
// (folder 0700, file 0600) on first use. Raises Exception when the key
// cannot be made or read, or no folder is set; no message carries the secret.
std::string qorProtectText(const std::string& Plain);

// The plain text of a protected line. A value that does not decrypt with
// this user's key (not our prefix, not base64, another key, altered) is
// returned as it is, so values written by hand in plain text still work.
// Never creates a key.
std::string qorUnprotectText(const std::string& Line);

// What a stored value turned out to be when read back.
enum TqorProtectedState {
  psPlain,       // no protection prefix: a value written in plain text
  psDecrypted,   // ours, and it decrypted for this user
  psUnreadable,  // ours, but it does not decrypt here
};

struct TqorUnprotected {
  TqorProtectedState State = psPlain;
  // The plain text; for psUnreadable empty, never the stored line.
  std::string Text;
  // For psUnreadable: why, for a person (names no secret).
  std::string Reason;
};

// Reads Line as qorUnprotectText does, but tells a line that carries our
// prefix and does not decrypt (another user's or a lost key, damaged) from
// a plain one. Never creates a key; a damaged key file raises Exception.
TqorUnprotected qorUnprotect(const std::string& Line);
// A value written protected, or by hand in plain text (a settings entry, a
// key file): the plain text, or psUnreadable when it is ours but does not
// decrypt for this user here. A line end an editor added is tolerated.
TqorUnprotected qorReadSecret(const std::string& Value);
