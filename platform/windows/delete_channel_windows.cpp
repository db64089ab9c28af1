// The Windows deletion channel: a PowerShell script that drives the shell's view of
// the phone (the portable-device folder under This PC) through Shell.Application.
// It is written to the batch's temporary folder and run once per batch, in a
// single-threaded apartment as the shell's automation objects require.
#include <fstream>
#include <string>

#include "platform/delete_channel.h"

namespace velmora::platform {

namespace {

const char* const _powershell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// Removes the wanted items album by album, newest album names first, and confirms
// afterwards in every album where a wanted stem was seen, so that a stem with files
// in two albums comes back STILL while one of them stays.
const char* const PS_SCRIPT = R"PS(param([Parameter(Mandatory = $true)][string]$NamesFile)
$ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$culture = [System.Globalization.CultureInfo]::InvariantCulture

function Say([string]$text) {
    [Console]::Out.WriteLine($text)
    [Console]::Out.Flush()
}

function Get-Stem([string]$name) {
    $dot = $name.LastIndexOf('.')
    if ($dot -ge 0) { $name = $name.Substring(0, $dot) }
    return $name.ToLower($culture)
}

# Each line exactly as written, blanks included: " IMG_0002" is another photo
# than "IMG_0002". Only the CR of a CRLF belongs to the line end.
$wanted = New-Object 'System.Collections.Generic.HashSet[string]'
$text = [System.IO.File]::ReadAllText($NamesFile, [System.Text.Encoding]::UTF8)
foreach ($line in [regex]::Split($text, '\r?\n')) {
    if ($line.Length -gt 0) { [void]$wanted.Add($line.ToLower($culture)) }
}
Say "TARGETS $($wanted.Count)"

# The shell names phones only by their names, so with two attached it cannot tell
# which one the backup was of: nothing is deleted then.
$shell = New-Object -ComObject Shell.Application
$phones = @($shell.NameSpace(17).Items() | Where-Object { $_.Name -match 'iPhone|Apple' })
if ($phones.Count -eq 0) { Say 'ERROR no-device'; exit 1 }
if ($phones.Count -gt 1) { Say 'ERROR several-devices'; exit 1 }
$phone = $phones[0]

$storage = $phone.GetFolder.Items() | Select-Object -First 1
if (-not $storage) { Say 'ERROR no-storage'; exit 1 }

function Get-Albums { @($storage.GetFolder.Items() | Sort-Object -Property Name -Descending) }

$deleted = New-Object 'System.Collections.Generic.List[string]'
$deletedSet = New-Object 'System.Collections.Generic.HashSet[string]'
$seenIn = @{}
$albums = Get-Albums
$k = 0
foreach ($album in $albums) {
    if ($wanted.Count -eq 0) { break }
    $k++
    Say "SCAN $($album.Name) $k/$($albums.Count)"
    foreach ($item in @($album.GetFolder.Items())) {
        $stem = Get-Stem $item.Name
        if ($deletedSet.Contains($stem)) { $seenIn[$album.Name] = $true; continue }
        if (-not $wanted.Contains($stem)) { continue }
        $seenIn[$album.Name] = $true
        $verb = $item.Verbs() | Where-Object { ($_.Name -replace '&', '') -ieq 'Delete' } | Select-Object -First 1
        if (-not $verb) { Say "FAIL $($item.Name) no-delete-verb"; continue }
        try {
            $verb.DoIt()
        } catch {
            Say "FAIL $($item.Name) $($_.Exception.Message)"
            continue
        }
        [void]$wanted.Remove($stem)
        [void]$deletedSet.Add($stem)
        $deleted.Add($stem)
        Say "SENT $($item.Name)"
    }
}

if ($deleted.Count -gt 0) {
    Start-Sleep -Seconds 3
    $marked = New-Object 'System.Collections.Generic.HashSet[string]'
    foreach ($album in Get-Albums) {
        if (-not $seenIn.ContainsKey($album.Name)) { continue }
        foreach ($item in @($album.GetFolder.Items())) {
            $stem = Get-Stem $item.Name
            if ($deletedSet.Contains($stem)) { [void]$marked.Add($stem) }
        }
    }
    foreach ($stem in $deleted) {
        if ($marked.Contains($stem)) { Say "STILL $stem" } else { Say "GONE $stem" }
    }
}
foreach ($stem in $wanted) { Say "NOTFOUND $stem" }
Say 'DONE'
)PS";

std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

std::vector<std::string> delete_channel_command(const std::filesystem::path& work_dir,
                                                const std::filesystem::path& names_file) {
    std::filesystem::path script = work_dir / "delete.ps1";
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    if (out) out << with_crlf(PS_SCRIPT);
    if (out) out.close();
    if (!out)
        throw std::filesystem::filesystem_error("cannot write the delete script", script,
                                                std::make_error_code(std::errc::io_error));
    return {_powershell, "-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy", "Bypass",
            "-File", std::filesystem::absolute(script).string(), "-NamesFile",
            std::filesystem::absolute(names_file).string()};
}

}  // namespace velmora::platform
