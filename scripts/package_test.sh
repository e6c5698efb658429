#!/usr/bin/env bash
# package_test.sh BUILD_DIR: builds the Debian package, installs it on this machine, checks what it
# put where (the helper's capabilities, the system user, a unit systemd accepts, the man page),
# then removes and purges it. Root only (status 77 = skipped otherwise). Cleans up on any failure.
set -euo pipefail
build=${1:?build dir}
pkg=qs-durid-odido
if [[ $(id -u) -ne 0 ]]; then echo "skipped: needs root"; exit 77; fi
for tool in cpack dpkg dpkg-shlibdeps getcap systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing (scripts/setup.sh)"; exit 77; }
done
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
  echo "skipped: $pkg is installed on this machine already; not touching it"; exit 77
fi

work=$(mktemp -d /tmp/qs_package_test.XXXXXX)
cleanup() {
  dpkg --purge "$pkg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/${pkg}_*.deb)
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"
dpkg-deb -I "$deb" | grep -E "Depends|Version" || true

dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }

for f in /usr/bin/$pkg /usr/lib/$pkg/qs-dump /lib/systemd/system/$pkg.service /etc/quillstream/$pkg.conf \
         /usr/share/man/man8/$pkg.8.gz; do
  [[ -f $f ]] || fail "$f not installed"
done
caps=$(getcap /usr/lib/$pkg/qs-dump)
[[ $caps == *cap_net_admin,cap_net_raw=ep* ]] || fail "qs-dump capabilities: '$caps'"
[[ $(stat -c '%U:%G %a' /usr/lib/$pkg/qs-dump) == "root:$pkg 750" ]] || fail "qs-dump owner/mode $(stat -c '%U:%G %a' /usr/lib/$pkg/qs-dump)"
getent passwd $pkg >/dev/null || fail "no system user $pkg"
[[ $(getent passwd $pkg | cut -d: -f7) == /usr/sbin/nologin ]] || fail "the user $pkg can log in"
grep -q '^/etc/quillstream/qs-durid-odido.conf$' /var/lib/dpkg/info/$pkg.conffiles || fail "configuration is not a conffile"
# The configuration file is valid JSON and the installed agent reads it (and its libraries resolve).
python3 -m json.tool /etc/quillstream/$pkg.conf >/dev/null || fail "configuration is not JSON"
runuser -u $pkg -- /usr/bin/$pkg --version >"$work/version.txt" 2>&1 || { cat "$work/version.txt"; fail "installed agent does not run"; }
grep -q "$pkg" "$work/version.txt" || fail "version output"
# The man page lists the options of the option table.
zcat /usr/share/man/man8/$pkg.8.gz | grep -q 'prometheus\\-listen' || fail "man page lacks prometheus-listen"
zcat /usr/share/man/man8/$pkg.8.gz | grep -q '^\.TH' || fail "man page header"
# The unit as systemd reads it.
systemd-analyze verify /lib/systemd/system/$pkg.service >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
if grep -q "$pkg.service" "$work/verify.log"; then cat "$work/verify.log"; fail "systemd-analyze warns about the unit"; fi
grep -q '^RestartPreventExitStatus=3 4 5 7 9$' /lib/systemd/system/$pkg.service || fail "RestartPreventExitStatus"
grep -q '^AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN$' /lib/systemd/system/$pkg.service || fail "AmbientCapabilities"

dpkg -r $pkg >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
for f in /usr/bin/$pkg /usr/lib/$pkg/qs-dump /lib/systemd/system/$pkg.service /usr/share/man/man8/$pkg.8.gz; do
  [[ ! -e $f ]] || fail "$f left after dpkg -r"
done
dpkg --purge $pkg >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
[[ ! -e /etc/quillstream/$pkg.conf ]] || fail "configuration left after purge"
! getent passwd $pkg >/dev/null || fail "system user left after purge"
echo "package test: ok"
