#!/usr/bin/env bash
# Builds the Debian package of korvelauthproxy from a CMake build tree:
#   packaging/build-deb.sh BUILD_DIR [OUTPUT_DIR]
# The programs are built (if needed) and installed under /opt/korvelauthproxy
# in a staging tree, with the systemd unit korvel.service, the maintainer
# scripts (service user, logs directory, purge) and the example configuration
# as a conffile. Depends lists the packages of the shared libraries the
# programs use (dpkg-shlibdeps). Prints the path of the package.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [OUTPUT_DIR]" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "$1" && pwd)"
output="$(mkdir -p "${2:-$1}" && cd "${2:-$1}" && pwd)"

package=korvelauthproxy
prefix=/opt/korvelauthproxy
unit=korvel.service
maintainer="${KORVEL_DEB_MAINTAINER:-Korvel Authentication Proxy team <support@korvel.com>}"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
architecture="$(dpkg --print-architecture)"
if [ -z "$version" ]; then
  echo "build-deb: $build is not a configured CMake build tree" >&2
  exit 1
fi
data_dir_name="$(sed -n 's/^KORVEL_DATA_DIR_NAME:STRING=//p' "$build/CMakeCache.txt")"
data_dir_name="${data_dir_name:-korvel_data}"

cmake --build "$build" --target korvelauthproxy korvel-adsync >&2

staging="$(mktemp -d)"
trap 'rm -rf "$staging"' EXIT
# laid out as dpkg-shlibdeps expects a package's files: debian/<package>/
root="$staging/debian/$package"
DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >/dev/null
# the logs directory belongs to the service user: made by postinst, kept by a removal
rmdir "$root$prefix/logs"
# symbols stay in the build tree
strip --strip-unneeded "$root$prefix/bin/korvelauthproxy" "$root$prefix/bin/korvel-adsync"
chmod 0640 "$root$prefix/config/config.yaml"
install -D -m 0644 "$here/debian/$unit" "$root/lib/systemd/system/$unit"

# the packages of the shared libraries, as dpkg-shlibdeps finds them
mkdir -p "$root/DEBIAN"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$staging/debian/control"
shlibs="$(cd "$staging" && dpkg-shlibdeps -O "debian/$package$prefix/bin/korvelauthproxy" \
  "debian/$package$prefix/bin/korvel-adsync" | sed -n 's/^shlibs:Depends=//p')"
if [ -z "$shlibs" ]; then
  echo "build-deb: dpkg-shlibdeps found no library dependencies" >&2
  exit 1
fi

installed_size="$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
cat >"$root/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: $architecture
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: adduser, $shlibs
Section: net
Priority: optional
Homepage: https://www.korvel.com/
Description: Korvel Authentication Proxy: MFA for RADIUS and LDAP logins
 korvelauthproxy adds a second factor (push, e-mail link, SMS link, phone call
 or a one-time code) through the Korvel MFA service to logins that arrive over
 RADIUS or LDAP, after checking the password against an upstream RADIUS
 server, an LDAP or Active Directory directory or Microsoft Entra ID.
 .
 Installed under $prefix, run by systemd as the unit $unit under the system
 user korvelauthproxy. korvel-adsync synchronises directory users to the MFA
 service by hand.
CONTROL
echo "$prefix/config/config.yaml" >"$root/DEBIAN/conffiles"
install -m 0755 "$here/debian/postinst" "$here/debian/prerm" "$here/debian/postrm" "$root/DEBIAN/"

deb="$output/${package}_${version}_${architecture}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >&2
echo "$deb"
