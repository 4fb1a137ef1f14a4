/*
 * Builds the commands that update the program and leaves running them to the caller. One way is
 * the command line tool's own upgrade; the other is a PowerShell call that fetches and runs a
 * Windows installer. For the latter, pin_installer first checks the release entry, and
 * installer_command then puts its values into elevated_script, encodes that text and wraps it in
 * outer_script. The outer script asks for elevation and restarts the tray, while the inner one
 * downloads, checks and runs the installer and reports back through its exit code.
 */
#include "dorv/tray/selfupdate.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "dorv/common/text.hpp"

namespace dorv_tray::selfupdate {

namespace {

constexpr std::string_view kDownloadPage = "https://download.dorv.io/windows";

std::string trim_separators(std::string_view s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.remove_suffix(1);
  return std::string(s);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A text in double quotes with quotes, backslashes and control characters escaped, as error
// messages show an offending value.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned bytes matter here: as a signed char, a UTF-8 byte from 0x80 up would be negative and
  // be escaped as a control character.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace

UpdateCommand upgrade_cli(std::string cli_path) { return UpdateCommand{std::move(cli_path), {"upgrade", "--self"}}; }

dorv::Result<UpdateCommand> run_update(const std::optional<std::filesystem::path>& exe) {
  const std::string tray = exe ? exe->string() : std::string("dorv-tray");
  // The tool is looked for beside the tray: "/usr/bin/dorv-tray" gives "/usr/bin/dorv". Without a
  // known path the folder is ".", so the result is "./dorv".
  return upgrade_cli(trim_separators(parent_dir(tray)) + "/dorv");
}

// Both separators count on every platform. A bare file name has "." as its parent, so callers can
// append a separator and a name.
std::string parent_dir(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return ".";
  return trim_separators(path.substr(0, cut));
}

// A single-quoted PowerShell literal expands nothing and ends only at a quote, so a quote inside
// is doubled: it's becomes 'it''s'. Without this, a path holding an apostrophe would end the
// literal early and its rest would be read as script.
std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    // U+2018..U+201B are E2 80 98..9B in UTF-8; PowerShell reads each as a quote too.
    if (i + 2 < text.size() && uint8_t(text[i]) == 0xE2 && uint8_t(text[i + 1]) == 0x80 &&
        uint8_t(text[i + 2]) >= 0x98 && uint8_t(text[i + 2]) <= 0x9B) {
      std::string_view mark = text.substr(i, 3);
      out += mark;
      out += mark;
      // Two here and one from the loop step over the three bytes of the mark, which was doubled as
      // a whole to keep the UTF-8 intact.
      i += 2;
      continue;
    }
    out += text[i];
    if (text[i] == '\'') out += '\'';
  }
  return out + "'";
}

// PowerShell's -EncodedCommand expects base64 over UTF-16 with the low byte first. "A" becomes the
// bytes 41 00 and then "QQA=".
std::string utf16le_base64(std::string_view utf8) {
  std::string units;
  auto unit = [&](uint32_t u) {
    units += char(u & 0xFF);
    units += char((u >> 8) & 0xFF);
  };
  for (size_t i = 0; i < utf8.size();) {
    // The loop has no step of its own and depends on next_char to move i forward.
    char32_t cp = dorv_cli::util::next_char(utf8, i);
    if (cp >= 0x10000) {
      // Code points above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600, whose upper bits
      // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  // The length from sodium includes the terminating NUL that sodium_bin2base64 writes, so the
  // buffer needs that room until the byte is cut off below.
  std::string out(sodium_base64_encoded_len(units.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(units.data()), units.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

dorv::Result<PinnedInstaller> pin_installer(std::string_view version, const std::optional<std::string>& sha256,
                                            std::string_view url, uint64_t size) {
  const std::string v(version);
  if (!sha256 || sha256->size() != 64 || !std::all_of(sha256->begin(), sha256->end(), is_hex))
    return dorv::Error("v" + v + ": the installer has no signed sha256");
  const bool scheme = url.starts_with("https://") || url.starts_with("http://");
  // The range 33 to 126 leaves out spaces, control characters and non-ASCII bytes. With both
  // quotes excluded too, an accepted URL passes through ps_quote with nothing to double.
  const bool chars = std::all_of(url.begin(), url.end(), [](char c) {
    return uint8_t(c) >= 33 && uint8_t(c) <= 126 && c != '"' && c != '\'';
  });
  if (!scheme || !chars || size == 0) return dorv::Error("v" + v + ": unusable installer entry " + debug_quoted(url));
  PinnedInstaller p{v, std::string(url), *sha256, size};
  // The elevated script compares with -cne, which is case-sensitive, against the upper-case digits
  // of BitConverter. A lower-case digest left as it is would never match.
  std::transform(p.sha256.begin(), p.sha256.end(), p.sha256.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
  return p;
}

// The work, url and sha arguments must already be PowerShell literals, as they are pasted in
// unchanged. $code is set ahead of each stage, so after a throw it names the stage that failed: 4
// for the work directory, 2 for the download, 3 for size or hash. When the installer has run, its
// own exit code takes over.
std::string elevated_script(std::string_view work, std::string_view url, uint64_t size, std::string_view sha) {
  std::string s =
      "$env:PSModulePath = $PSHOME + '\\Modules'; $ErrorActionPreference = 'Continue'; "
      "[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor "
      "[Net.SecurityProtocolType]::Tls12; $code = 1; $d = ";
  s += work;
  // The directory gets its access list at creation, with inheritance cut and full control for
  // Administrators and SYSTEM only, so there is no moment with wider rights. CreateDirectory
  // accepts a directory that already exists and leaves its rights alone, which is why the owner is
  // checked afterwards.
  s += " + [guid]::NewGuid().ToString('N'); $made = $false; $st = $null; try { $code = 4; $pf = "
       "[Environment]::GetFolderPath('ProgramFiles').TrimEnd('\\') + '\\'; if (-not "
       "[IO.Path]::GetFullPath($d).StartsWith($pf, [StringComparison]::OrdinalIgnoreCase)) { "
       "[Console]::Error.WriteLine('dorv: ' + $d + ' is not under ' + $pf + ' - run dorv-setup-x64.exe yourself'); "
       "throw 'install dir outside Program Files' }; $adm = [Security.Principal.SecurityIdentifier]::new('S-1-5-32-544'); "
       "$sys = [Security.Principal.SecurityIdentifier]::new('S-1-5-18'); $sec = "
       "[Security.AccessControl.DirectorySecurity]::new(); $sec.SetAccessRuleProtection($true, $false); foreach ($id in "
       "@($adm, $sys)) { $sec.AddAccessRule([Security.AccessControl.FileSystemAccessRule]::new($id, "
       "[Security.AccessControl.FileSystemRights]::FullControl, "
       "[Security.AccessControl.InheritanceFlags]'ContainerInherit,ObjectInherit', "
       "[Security.AccessControl.PropagationFlags]::None, [Security.AccessControl.AccessControlType]::Allow)) }; "
       "$sec.SetOwner($adm); [void][IO.Directory]::CreateDirectory($d, $sec); $made = $true; $owner = "
       "[IO.Directory]::GetAccessControl($d).GetOwner([Security.Principal.SecurityIdentifier]); if ($owner -ne $adm) { "
       "throw 'work directory not owned by Administrators' }; $f = [IO.Path]::Combine($d, 'dorv-setup-x64.exe'); "
       "$code = 2; $w = [Net.WebClient]::new(); $w.DownloadFile(";
  s += url;
  // Sharing only reads keeps others from writing, renaming or deleting the file while the handle
  // is open. It stays open from the hash until the installer ends, so the bytes checked are the
  // bytes run. The finally block closes it before deleting the directory, since an open file would
  // block that.
  s += ", $f); $code = 3; $st = [IO.File]::Open($f, [IO.FileMode]::Open, [IO.FileAccess]::Read, "
       "[IO.FileShare]::Read); if ($st.Length -ne ";
  s += std::to_string(size);
  s += ") { throw 'size mismatch' }; $got = "
       "[BitConverter]::ToString([Security.Cryptography.SHA256]::Create().ComputeHash($st)).Replace('-', ''); if ($got "
       "-cne ";
  s += sha;
  s += ") { throw 'checksum mismatch' }; $env:TMP = $d; $env:TEMP = $d; $p = [Diagnostics.Process]::Start($f, "
       "'/SILENT /SUPPRESSMSGBOXES /NORESTART'); $p.WaitForExit(); $code = $p.ExitCode } catch { } finally { if ($st) { "
       "$st.Dispose() }; if ($made) { try { [IO.Directory]::Delete($d, $true) } catch { } } }; exit $code";
  return s;
}

std::string outer_script(std::string_view encoded, std::string_view quoted_tray) {
  std::string s =
      "$ErrorActionPreference = 'Continue'; [Net.ServicePointManager]::SecurityProtocol = "
      "[Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12; $ProgressPreference = "
      "'SilentlyContinue'; $code = 1; ";
  // RunAs brings up the elevation prompt. With -ErrorAction Stop a refusal goes to the catch block
  // and $code stays 1; -Wait and -PassThru are needed to read the exit code of the elevated
  // process.
  s += "try { $ps = Join-Path $PSHOME 'powershell.exe'; $p = Start-Process -FilePath $ps -Verb RunAs -Wait -PassThru "
       "-ErrorAction Stop -ArgumentList '-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-WindowStyle',"
       "'Hidden','-EncodedCommand','";
  // Base64 contains no quote characters, so this text can stand between single quotes without
  // ps_quote.
  s += encoded;
  s += "'; $code = $p.ExitCode; if ($code -ne 0) { Write-Output ('dorv: elevated update exited ' + $code + ' (2 = "
       "download, 3 = not the signed installer, 4 = install dir not under Program Files: update with the Windows "
       "installer from ";
  s += kDownloadPage;
  s += ")') } } catch { Write-Output ('dorv: update failed or cancelled: ' + $_) } ";
  // Runs after success, failure and refusal alike. The tray is started unless a process with the
  // same path already runs in this session; a copy in another user's session does not count.
  s += "finally { $t = ";
  s += quoted_tray;
  s += "; $sid = (Get-Process -Id $PID).SessionId; $up = Get-Process dorv-tray -ErrorAction SilentlyContinue | "
       "Where-Object { $_.SessionId -eq $sid -and $_.Path -eq $t }; if ((Test-Path -LiteralPath $t) -and -not $up) { "
       "Start-Process -FilePath $t } }; exit $code";
  return s;
}

dorv::Result<UpdateCommand> installer_command(const PinnedInstaller& pin, std::string_view tray_path) {
  if (!std::all_of(tray_path.begin(), tray_path.end(), [](char c) { return uint8_t(c) < 0x80; }))
    return dorv::Error("the install path " + std::string(tray_path) + " is not ASCII: run dorv-setup-x64.exe yourself");
  // The script appends a GUID of 32 hex digits to this prefix, so each run works in a new
  // directory beside the tray.
  const std::string work = trim_separators(parent_dir(tray_path)) + "\\.update-";
  // These values are quoted for the inner script only. Encoding it as a whole spares a second
  // round of quoting inside the outer one.
  const std::string inner = elevated_script(ps_quote(work), ps_quote(pin.url), pin.size, ps_quote(pin.sha256));
  return UpdateCommand{"powershell",
                       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                        "-Command", outer_script(utf16le_base64(inner), ps_quote(tray_path))}};
}

}  // namespace dorv_tray::selfupdate
