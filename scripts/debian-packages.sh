#!/usr/bin/env bash
# Builds the Debian packages from this tree (dpkg-buildpackage over debian/, in a copy under
# build-deb/) and checks them with lintian; then, with "test", installs them with apt-get and
# checks what a user sees with no environment variable set: tgatool runs, gdk-pixbuf lists our
# module, eog shows a TGA through it, Python imports tgafilter and loads and saves a file, Qt 6
# and Qt 5 programs read and write a TGA through our Qt plugin (those two are debian/tests/,
# which autopkgtest runs too), and a host builds against the development package; at last it
# removes them and checks that the system is as before, gdk-pixbuf's own TGA loader in its place
# again and no trace of our Qt plugin.
#   bash scripts/debian-packages.sh build   the packages and lintian (as any user)
#   bash scripts/debian-packages.sh test    the same, then install, check, remove (as root)
# The package build runs the test suite, as a Debian build daemon does (TGA_DEB_CHECK=0 builds
# with nocheck instead); TGA_JOBS sets the build's jobs (default: the number of cores).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-test}"
out="$root/build-deb"
src="$out/src"
work="$out/check"
jobs="${TGA_JOBS:-$(nproc)}"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
loaders="/usr/lib/$multiarch/gdk-pixbuf-2.0/2.10.0"
query_loaders="/usr/lib/$multiarch/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders"
version="$(sed -n 's/^project(TgaFilter VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
# A user's environment: nothing of this script's or of a build tree's.
as_user=(env -i "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" "HOME=$work/home" LANG=C.UTF-8)

fail() {
  echo "debian-packages: $*" >&2
  exit 1
}

build_packages() {
  echo "--- building the packages in $src"
  rm -rf "$out"
  mkdir -p "$src"
  # The tree as it is, local changes included, without build folders.
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard | grep -zv '^build' |
      xargs -0 cp --parents -t "$src")
  else
    (cd "$root" && find . -path './build*' -prune -o -path './.git' -prune -o -type f -print0 |
      xargs -0 cp --parents -t "$src")
  fi
  (cd "$src" && dpkg-checkbuilddeps) ||
    fail "build dependencies missing (scripts/setup.sh installs them: scripts/apt-packages.txt)"
  local options="parallel=$jobs"
  if [ "${TGA_DEB_CHECK:-1}" = 0 ]; then options="nocheck $options"; fi
  if ! (cd "$src" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -us -uc >"$out/build.log" 2>&1); then
    tail -n 60 "$out/build.log"
    fail "dpkg-buildpackage failed (the whole log: $out/build.log)"
  fi
  echo "--- lintian"
  # Every tag at warning level or above fails; those we accept are overridden, each with its
  # reason, in debian/*.lintian-overrides.
  lintian --fail-on error,warning --info "$out"/tgafilter_*.changes 2>&1 |
    { grep -v '^running with root privileges' || true; }
  echo "packages: $(cd "$out" && ls ./*.deb | grep -v dbgsym | tr '\n' ' ')"
}

[ "$mode" = build ] || [ "$mode" = test ] || fail "usage: $0 build|test"
build_packages
[ "$mode" = build ] && exit 0

[ "$(id -u)" -eq 0 ] || fail "installing the packages needs root"
debs=()
while IFS= read -r deb; do debs+=("$deb"); done < <(ls "$out"/*.deb | grep -v dbgsym)
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
for name in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
    fail "$name is installed already; this test would remove it at the end: remove it first"
  fi
done

# The system before: installed packages, diversions and gdk-pixbuf's module cache.
rm -rf "$work"
mkdir -p "$work/home"
dpkg-query -W -f='${Package}:${Architecture}\n' | sort >"$work/packages-before"
dpkg-divert --list | sort >"$work/diversions-before"
cp "$loaders/loaders.cache" "$work/loaders.cache-before"

installed=()
remove_installed() {
  if [ ${#installed[@]} -gt 0 ]; then
    echo "--- removing ${installed[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q -o DPkg::Lock::Timeout=600 "${installed[@]}" \
      >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove failed"; }
    installed=()
  fi
}
trap remove_installed EXIT

echo "--- apt-get install ${debs[*]##*/}"
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 \
     "${debs[@]}" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "apt-get install failed"
fi
# What the install brought, our packages and any dependency the system lacked, goes again.
dpkg-query -W -f='${Package}:${Architecture}\n' | sort >"$work/packages-installed"
while IFS= read -r package; do installed+=("$package"); done \
  < <(comm -13 "$work/packages-before" "$work/packages-installed")

echo "--- tgatool --version"
shown="$("${as_user[@]}" tgatool --version)"
[ "$shown" = "tgatool $version" ] || fail "tgatool --version says '$shown', not 'tgatool $version'"
echo "$shown"

echo "--- gdk-pixbuf lists our module for image/x-tga, and not its own"
# The cache the loaders trigger wrote, and a fresh query of the loaders folder.
"${as_user[@]}" "$query_loaders" >"$work/query.txt"
# A module's entry: its file, then its format's line: name, flags, domain, description, licence.
lists_format() { grep -Eq "^\"$1\" [0-9]+ " "$2"; }
for listing in "$loaders/loaders.cache" "$work/query.txt"; do
  lists_format tgafilter "$listing" || fail "$listing does not list the format tgafilter"
  if lists_format tga "$listing"; then fail "$listing still lists gdk-pixbuf's own TGA loader"; fi
done
grep -E -B1 '^"tgafilter" [0-9]+ ' "$work/query.txt" | head -n 2

# eog under xvfb-run, through the module cache as installed; only our module brings libtgahost.
eog_shows() { # the libraries eog must and must not have loaded, as --loaded/--not-loaded options
  "${as_user[@]}" "PYTHONPATH=$root/tests/support" PYTHONDONTWRITEBYTECODE=1 ${CI:+CI=$CI} /usr/bin/python3 \
    "$root/gdkpixbuf/tests/pixbuf_test.py" --eog /usr/bin/eog --xvfb-run "$(command -v xvfb-run || true)" \
    --dbus-run-session "$(command -v dbus-run-session || true)" --cache system --desktop-cache system \
    --probe /bin/false --tgatool "$src/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/bin/tgatool" \
    --work "$work/eog" "$@"
}
echo "--- eog shows a TGA through our module"
status=0
eog_shows --loaded libtgahost.so.2 --not-loaded libpixbufloader-tga.so.distrib || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || fail "eog did not show the picture through our module"

# The installed-package checks of debian/tests/ (autopkgtest runs them the same way).
autopkgtest_run() { # test, then its arguments
  local test="$1"; shift
  mkdir -p "$work/$test"
  "${as_user[@]}" "AUTOPKGTEST_TMP=$work/$test" "$root/debian/tests/$test" "$@"
}
echo "--- python3: import tgafilter, load and save a file"
autopkgtest_run python-tgafilter

echo "--- Qt 6 and Qt 5 programs read and write a TGA through our plugin"
# The file is kept for the check after the removal, that no Qt program finds our plugin.
"${as_user[@]}" tgatool demo "$work/demo" >"$work/demo.log"
autopkgtest_run qt-image-plugin --source "$work/demo/demo-8-rle.tga"

echo "--- a host builds against libtgafilter-dev (CMake package and pkg-config)"
examples="/usr/share/doc/libtgafilter-dev/examples"
"${as_user[@]}" cmake -S "$examples" -B "$work/example" -DTGA_EXAMPLE_WERROR=ON >"$work/example.log" 2>&1 &&
  "${as_user[@]}" cmake --build "$work/example" >>"$work/example.log" 2>&1 ||
  { cat "$work/example.log"; fail "the example hosts do not build against the installed package"; }
"${as_user[@]}" "$work/example/tga_picture_example" "$work/example/picture.tga"
"${as_user[@]}" cc -std=c11 -Wall -Wextra -Werror "$examples/tga_host_example.c" \
  $("${as_user[@]}" pkg-config --cflags --libs tgafilter) -o "$work/pc-host"
"${as_user[@]}" "$work/pc-host" "$work/pc-host.tga"

remove_installed
trap - EXIT

echo "--- the system is as before"
dpkg-query -W -f='${Package}:${Architecture}\n' | sort >"$work/packages-after"
diff -u "$work/packages-before" "$work/packages-after" || fail "the installed packages differ from before"
dpkg-divert --list | sort >"$work/diversions-after"
diff -u "$work/diversions-before" "$work/diversions-after" || fail "the diversions differ from before"
cmp "$work/loaders.cache-before" "$loaders/loaders.cache" || {
  diff -u "$work/loaders.cache-before" "$loaders/loaders.cache" || true
  fail "gdk-pixbuf's module cache differs from before"
}
if [ -e "$loaders/loaders/libpixbufloader-tga.so.distrib" ]; then fail "gdk-pixbuf's TGA loader is still moved aside"; fi
lists_format tga "$loaders/loaders.cache" || fail "gdk-pixbuf's module cache does not list its own TGA loader"
echo "--- Qt programs find our plugin no more"
autopkgtest_run qt-image-plugin --absent --source "$work/demo/demo-8-rle.tga"
echo "--- eog shows a TGA through gdk-pixbuf's own loader again"
status=0
eog_shows --loaded libpixbufloader-tga.so --not-loaded libtgahost.so.2 || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || fail "eog did not show the picture through gdk-pixbuf's own loader"
echo "debian-packages: built, lintian clean, installed, checked and removed; the system is as before"
