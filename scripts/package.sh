#!/usr/bin/env bash
# make package: the desktop host as dist/Ostrel-Linux-<arch>.tar.gz (a
# per-user install with install.sh) and dist/ostrel_<version>_<arch>.deb,
# each with a minisign signature beside it when OSTREL_SIGNING_KEY names a
# minisign secret key file (an unencrypted one, or give its password on the
# terminal).
#
#   OSTREL_PROFILE        build profile, a file under config/ (default release)
#   OSTREL_PACKAGE_BUILD  an already configured build directory to package as it is
#                         (default: build-package-<profile>, configured here)
#   OSTREL_SIGNING_KEY    minisign secret key file; unset: the files stay unsigned
#   OSTREL_DIST           where the files go (default dist/)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cmake-launcher.sh

if [ -n "${OSTREL_PACKAGE_BUILD:-}" ]; then
  # Package what that build directory was configured for (e.g. build/).
  build=$OSTREL_PACKAGE_BUILD
  profile=$(sed -n 's/^OSTREL_PROFILE:STRING=//p' "$build/CMakeCache.txt")
  cmake "$build" >/dev/null
else
  profile=${OSTREL_PROFILE:-release}
  build=build-package-$profile
  web="$PWD/$build/web-out"
  OSTREL_PROFILE=$profile npx vite build --config client/vite.config.ts --logLevel warn \
    --outDir "$web" --emptyOutDir
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TESTS=OFF \
    -DOSTREL_BUILD_SERVICE=OFF -DOSTREL_PROFILE="$profile" -DOSTREL_WEB_OUT="$web" \
    "${launcher[@]}" >/dev/null
fi
dist=${OSTREL_DIST:-$PWD/dist}
version=$(node -p "require('./config/$profile.json').version")
arch=$(uname -m)
tarball="Ostrel-Linux-$arch.tar.gz"

echo "Packaging Ostrel $version ($profile profile) from $build"
cmake --build "$build" --target ostrel -j "$(nproc)"
mkdir -p "$dist"

# The tarball: one folder ostrel-<version>/ with bin/, share/ and install.sh.
stage="$build/tarball"
rm -rf "$stage"
cmake --install "$build" --component runtime --strip --prefix "$stage/ostrel-$version" >/dev/null
install -m 0755 "$build/packaging/install.sh" "$stage/ostrel-$version/install.sh"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-0}" \
  -C "$stage" -czf "$dist/$tarball" "ostrel-$version"

# The .deb, with dependencies from dpkg-shlibdeps.
(cd "$build" && cpack -G DEB -B cpack >/dev/null)
deb="ostrel_${version}_$(dpkg --print-architecture).deb"
cp "$build/cpack/$deb" "$dist/$deb"

for file in "$tarball" "$deb"; do
  rm -f "$dist/$file.minisig"
  if [ -n "${OSTREL_SIGNING_KEY:-}" ]; then
    minisign -S -s "$OSTREL_SIGNING_KEY" -m "$dist/$file" \
      -t "file:$file version:$version" >/dev/null
  fi
done
ls -l "$dist"
