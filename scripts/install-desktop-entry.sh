#!/usr/bin/env bash
# Installs the desktop entry of the application for the current user, so
# that the desktop lists it and opens kovradesktop:// links with it.
#   install-desktop-entry.sh BINARY          install into $XDG_DATA_HOME/applications
#   install-desktop-entry.sh --check BINARY  write the entry to a temp folder and validate it
set -euo pipefail
check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
bin=$(readlink -f "$1")

entry() {
  cat <<DESKTOP
[Desktop Entry]
Type=Application
Name=Kovra Desktop
Name[zh_CN]=Kovra 助手
Comment=Connect local AI coding tools to the relay platform
Exec="$bin" %u
Icon=kovra-desktop
Terminal=false
Categories=Development;Utility;
MimeType=x-scheme-handler/kovradesktop;
StartupWMClass=kovra-desktop
DESKTOP
}

if [ "$check" = 1 ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  entry > "$tmp/kovra-desktop.desktop"
  desktop-file-validate "$tmp/kovra-desktop.desktop"
  grep -qx 'MimeType=x-scheme-handler/kovradesktop;' "$tmp/kovra-desktop.desktop"
  echo "ok: desktop entry valid"
  exit 0
fi

apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/128x128/apps"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$apps" "$icons"
entry > "$apps/kovra-desktop.desktop"
cp "$here/ui/public/kovra-mark.png" "$icons/kovra-desktop.png"
if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database "$apps" >/dev/null 2>&1 || true; fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default kovra-desktop.desktop x-scheme-handler/kovradesktop >/dev/null 2>&1 || true
else
  # Without xdg-utils, record the default handler in the user's mimeapps.list.
  config="${XDG_CONFIG_HOME:-$HOME/.config}"
  mkdir -p "$config"
  list="$config/mimeapps.list"
  touch "$list"
  if ! grep -q '^x-scheme-handler/kovradesktop=' "$list"; then
    if ! grep -q '^\[Default Applications\]' "$list"; then printf '[Default Applications]\n' >> "$list"; fi
    sed -i '/^\[Default Applications\]/a x-scheme-handler/kovradesktop=kovra-desktop.desktop' "$list"
  fi
fi
