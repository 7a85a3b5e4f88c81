#!/usr/bin/env bash
# The program installs as Linux desktop programs do: `cmake --install` into a temporary
# prefix gives the program, a valid desktop entry and metainfo and the icon at every size;
# `cpack -G DEB` packs the same files with the libraries they need; the packaged program,
# unpacked into a scratch root, starts and its window's class is the entry's StartupWMClass.
# Only the program's target is needed to build the program (scripts/run.sh).
#   install.sh <path of calvenmoor in its build folder>
e2e_session_bus=1
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
build=$(cd "$(dirname "$binary")/.." && pwd)
id=com.calvenmoor.desktop
title='Calvenmoor — Zero-Knowledge File Explorer'

# Width and height of a PNG, from its header.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
entry_key() { sed -n "s/^$1=//p" "$2" | head -n 1; }

# The install under a prefix.
prefix=$e2e_dir/prefix
cmake --install "$build" --prefix "$prefix" >"$e2e_dir/install.log" 2>&1 || fail "cmake --install failed"
expected_files=(
  bin/calvenmoor
  share/applications/$id.desktop
  share/icons/hicolor/32x32/apps/$id.png
  share/icons/hicolor/128x128/apps/$id.png
  share/icons/hicolor/256x256/apps/$id.png
  share/icons/hicolor/scalable/apps/$id.svg
  share/metainfo/$id.metainfo.xml
)
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[[ $installed == "$(printf '%s\n' "${expected_files[@]}" | sort)" ]] || fail "installed files: $installed"
[[ -x $prefix/bin/calvenmoor ]] || fail "the program is not executable"
for size in 32 128 256; do
  [[ $(png_size "$prefix/share/icons/hicolor/${size}x$size/apps/$id.png") == "${size}x$size" ]] \
    || fail "the ${size}px icon is $(png_size "$prefix/share/icons/hicolor/${size}x$size/apps/$id.png")"
done

entry=$prefix/share/applications/$id.desktop
desktop-file-validate "$entry" >"$e2e_dir/validate.log" 2>&1 || fail "desktop entry: $(cat "$e2e_dir/validate.log")"
[[ ! -s $e2e_dir/validate.log ]] || fail "desktop entry hints: $(cat "$e2e_dir/validate.log")"
[[ $(entry_key Name "$entry") == "Calvenmoor Desktop" ]] || fail "Name: $(entry_key Name "$entry")"
[[ -x $prefix/bin/$(entry_key Exec "$entry") ]] || fail "Exec names no installed program: $(entry_key Exec "$entry")"
[[ $(entry_key Icon "$entry") == "$id" ]] || fail "Icon: $(entry_key Icon "$entry")"
[[ -n $(entry_key Categories "$entry") ]] || fail "no Categories"
[[ $(entry_key StartupWMClass "$entry") == "$id" ]] || fail "StartupWMClass: $(entry_key StartupWMClass "$entry")"
metainfo=$prefix/share/metainfo/$id.metainfo.xml
appstreamcli validate --no-net "$metainfo" >"$e2e_dir/appstream.log" 2>&1 || fail "metainfo: $(cat "$e2e_dir/appstream.log")"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "metainfo launches no $id.desktop"

# The package: the same files under /usr, and a dependency for every library the program links.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$e2e_dir/package" >"$e2e_dir/cpack.log" 2>&1 || fail "cpack failed"
package=$(ls "$e2e_dir"/package/*.deb)
packed=$(dpkg-deb --fsys-tarfile "$package" | tar -t | grep -v '/$' | sed 's|^\./usr/||' | sort)
[[ $packed == "$installed" ]] || fail "packed files differ from the installed ones: $packed"
depends=$(dpkg-deb -f "$package" Depends)
for library in libgtk-3-0 libwebkit2gtk-4.1-0 libsodium23 libavahi-client3 libgstreamer1.0-0 libssl3 gstreamer1.0-nice; do
  [[ $depends == *"$library"* ]] || fail "the package does not depend on $library: $depends"
done
# Every dependency is a package this machine has, so the package installs here.
for dependency in $(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/|.*//' | xargs); do
  dpkg-query -W -f='${Status}' "$dependency" 2>/dev/null | grep -q "install ok installed" \
    || fail "dependency $dependency is not installed"
done

# The packaged program, from a scratch root, starts; its window carries the entry's class.
root=$e2e_dir/root
dpkg -x "$package" "$root"
start_display
start_program "$root/usr/bin/calvenmoor"
find_window() { window=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n 1) && [[ -n $window ]]; }
eventually 120 find_window || fail "the packaged program shows no window titled $title"
class=$(xprop -id "$window" WM_CLASS)
[[ $class == "WM_CLASS(STRING) = \"$id\", \"$id\"" ]] || fail "window class: $class"
stop_program

# The program's target needs none of the tests, tools or benchmarks.
ninja -C "$build" -t inputs calvenmoor >"$e2e_dir/inputs.log" || fail "ninja could not list the inputs"
grep -E '(^|/)(tests|bench|fuzz)/' "$e2e_dir/inputs.log" | head -n 5 >"$e2e_dir/extra.log" || true
[[ ! -s $e2e_dir/extra.log ]] || fail "the program's target builds: $(cat "$e2e_dir/extra.log")"
echo "install test passed"
