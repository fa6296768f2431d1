#!/usr/bin/env bash
# The C++ toolchain for the musl prebuilds (linux-x64-musl, linux-arm64-musl), made from Debian's
# packages only: GCC 12's own target libraries (libgcc and libstdc++) built for musl from Debian's
# gcc-12-source, with Debian's musl-dev as the C library. No compiler is built: the driver (xgcc,
# xg++: a few files) is GCC 12's, configured for the musl target, and it runs the system's GCC 12
# compiler proper (cc1, cc1plus of g++ or g++-aarch64-linux-gnu, the same GCC release) with -mmusl,
# and the system's binutils. The source packages are pinned by version and checksum.
#
# usage: scripts/musl-toolchain.sh x64|arm64 [DEST]   (default DEST: .cache/musl/TRIPLE)
# DEST then holds toolchain.cmake (read by cmake/*-linux-musl.cmake), the driver, the sysroot, the
# static C++ runtime, and runtime/ with the shared libstdc++, libgcc_s and musl loader that the
# tests run Bun's musl build with. A finished DEST is kept; delete it to build again.
#
# Everything is built and written under .cache/musl, DEST and DEST.work: nothing outside them, so
# that any user who may write to the project can run it, and the system's packages stay as they
# were. toolchain.cmake names the toolchain's parts from its own folder, and the libraries keep no
# path of the folders they were built in, so a finished DEST may be copied to another clone.
# Progress goes to stdout, a line per stage and one at least every minute; a failing step prints
# the last lines of its tool's log on stderr. CS_MUSL_STOP_AFTER=libgcc stops once libgcc is built
# (for the toolchain's own test), leaving DEST.work.
set -euo pipefail

GCC_SOURCE_VERSION=12.2.0-14+deb12u1
GCC_SOURCE_SHA256=8f2a5411028dfe216aeb6346b926df0cc7471f375c6a375bf180fbf279af02a1
MUSL_VERSION=1.2.3-1
declare -A MUSL_SHA256=(
  [musl-dev:amd64]=7c34f29a0c1aa12f6da1d25ed6de6fe6bbd9e048ee76b3dcb88c5e51fb65507f
  [musl:amd64]=4fc1e3d9b579f5c682ca99a4d45aec08d72a2e6b82b4c2e1bbcb7095466ae96d
  [musl-dev:arm64]=55c2ca4bc3041c8ed8ac7dc3ef6080d9551a21650568b2fd7610b59eaf98a4f4
  [musl:arm64]=6ccf2bf0f479b00411cb8e1eeb048e648718170db5d63bbb4bf4a89350b81468
)

root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: musl-toolchain.sh x64|arm64 [DEST]}
case $arch in
  x64) triple=x86_64-linux-musl; deb=amd64; host_gcc=/usr/lib/gcc/x86_64-linux-gnu/12; bu=""; kernel=/usr/include; kernel_asm=/usr/include/x86_64-linux-gnu/asm; ldso=ld-musl-x86_64.so.1 ;;
  arm64) triple=aarch64-linux-musl; deb=arm64; host_gcc=/usr/lib/gcc-cross/aarch64-linux-gnu/12; bu=aarch64-linux-gnu-; kernel=/usr/aarch64-linux-gnu/include; kernel_asm=/usr/aarch64-linux-gnu/include/asm; ldso=ld-musl-aarch64.so.1 ;;
  *) echo "musl-toolchain: unknown architecture '$arch' (x64 or arm64)" >&2; exit 2 ;;
esac
dest=${2:-$root/.cache/musl/$triple}
# A toolchain.cmake naming this layout says the toolchain is finished; one that an earlier version
# of this script made (absolute paths, libraries holding the cache's paths) is made again.
layout="musl-toolchain layout 2"
if grep -qs "$layout" "$dest/toolchain.cmake"; then echo "musl-toolchain: $dest is ready"; exit 0; fi
jobs=${CS_JOBS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}

for need in "$host_gcc/cc1plus" /usr/bin/${bu}as /usr/bin/${bu}ld; do
  [ -e "$need" ] || { echo "musl-toolchain: missing $need (Debian: apt-get install g++$([ -n "$bu" ] && echo -aarch64-linux-gnu))" >&2; exit 1; }
done
for header in gmp.h mpfr.h mpc.h; do
  [ -e /usr/include/$header ] || [ -e /usr/include/x86_64-linux-gnu/$header ] || {
    echo "musl-toolchain: missing $header (Debian: apt-get install libgmp-dev libmpfr-dev libmpc-dev)" >&2; exit 1; }
done

cache=$root/.cache/musl
mkdir -p "$cache"
# stage TEXT: what is done now, printed, and repeated by the heartbeat every minute (building
# libstdc++ takes minutes with nothing else to show).
started=$SECONDS
stage_file=$cache/.stage-$triple
stage() {
  printf '%s %s\n' "$SECONDS" "$1" >"$stage_file"
  echo "musl-toolchain: $triple: $1"
}
heartbeat() {
  local since text
  # sleep's output is not the pipe that a caller may be reading to its end.
  while sleep 60 >/dev/null 2>&1; do
    read -r since text <"$stage_file" || continue
    echo "musl-toolchain: $triple: still $text ($(( (SECONDS - since) / 60 )) min in this stage, $(( (SECONDS - started) / 60 )) min in all)"
  done
}
heartbeat &
heartbeat_pid=$!
trap 'kill "$heartbeat_pid" 2>/dev/null || true; rm -f "$stage_file"' EXIT
# logged LOG COMMAND...: runs a tool with its output appended to LOG; when it fails, the last 30
# lines of LOG go to stderr, so that the cause shows where the toolchain was asked for.
logged() {
  local log=$1 text
  shift
  "$@" >>"$log" 2>&1 && return 0
  read -r _ text <"$stage_file" || text="a step"
  {
    echo "musl-toolchain: $triple: $text failed: $1 exited non-zero (in $PWD); the last lines of $log:"
    tail -n 30 "$log" | sed 's/^/  /'
  } >&2
  exit 1
}

# Debian's packages through a private apt configuration (both architectures' indexes, this
# system's own release and archive); the system's sources are not touched.
apt_dir=$cache/apt
if [ ! -f "$apt_dir/updated" ]; then
  stage "fetching Debian's package indexes"
  mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,sources.list.d}
  : >"$apt_dir/status"
  read -r archive release < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' |
    awk '$3 == "main" && $2 !~ /-/ { print $1, $2; exit }')
  [ -n "${archive:-}" ] || { echo "musl-toolchain: no Debian archive among apt's sources" >&2; exit 1; }
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nArchitectures: amd64 arm64\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$archive" "$release" >"$apt_dir/sources.list.d/debian.sources"
  cat >"$apt_dir/apt.conf" <<EOF
Dir::State "$apt_dir";
Dir::State::Lists "$apt_dir/lists";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir/cache";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
APT::Architecture "amd64";
APT::Architectures { "amd64"; "arm64"; };
EOF
  # As root, apt would download as its _apt user, who may not write here; the downloads stay with
  # root then. Any other user downloads as itself.
  [ "$(id -u)" != 0 ] || echo 'APT::Sandbox::User "root";' >>"$apt_dir/apt.conf"
  logged "$apt_dir/update.log" env APT_CONFIG="$apt_dir/apt.conf" apt-get update -qq
  : >"$apt_dir/updated"
fi
# fetch PACKAGE=VERSION SHA256 [ARCH]: downloads the .deb into $cache/debs once and checks it.
fetch() {
  local spec=$1 sum=$2 name file
  name=${spec%%=*}
  mkdir -p "$cache/debs"
  file=$(ls "$cache/debs/${name%%:*}_"*"_${3:-all}.deb" 2>/dev/null | head -1 || true)
  if [ -z "$file" ]; then
    (cd "$cache/debs" && logged "$cache/debs/download.log" env APT_CONFIG="$apt_dir/apt.conf" apt-get download -qq "$spec")
    file=$(ls "$cache/debs/${name%%:*}_"*"_${3:-all}.deb" | head -1)
  fi
  echo "$sum  $file" | sha256sum -c --quiet - >&2 || { echo "musl-toolchain: $file does not match its pinned checksum" >&2; exit 1; }
  echo "$file"
}

# GCC's sources, unpacked once for both architectures.
src=$cache/gcc-12.2.0
if [ ! -f "$src/.unpacked" ]; then
  stage "fetching and unpacking GCC 12's sources"
  file=$(fetch "gcc-12-source=$GCC_SOURCE_VERSION" "$GCC_SOURCE_SHA256")
  rm -rf "$cache/gcc-source" "$src"
  dpkg-deb -x "$file" "$cache/gcc-source"
  tar -xf "$cache/gcc-source/usr/src/gcc-12/gcc-12.2.0-dfsg.tar.xz" -C "$cache"
  mv "$cache/gcc-12.2.0-dfsg" "$src" 2>/dev/null || true
  [ -d "$src" ] || mv "$cache"/gcc-12.2.0* "$src"
  rm -rf "$cache/gcc-source"
  : >"$src/.unpacked"
fi

work=$dest.work
rm -rf "$work" "$dest"
mkdir -p "$work"
# The sysroot: musl's headers and libraries, with the kernel's headers beside them.
stage "laying out the sysroot"
sysroot=$dest/sysroot
mkdir -p "$work/debs" "$sysroot/usr/include" "$dest/runtime"
for pkg in musl-dev musl; do
  dpkg-deb -x "$(fetch "$pkg:$deb=$MUSL_VERSION" "${MUSL_SHA256[$pkg:$deb]}" "$deb")" "$work/debs"
done
cp -a "$work/debs/usr/include/$triple/." "$sysroot/usr/include/"
cp -a "$work/debs/usr/lib/$triple" "$sysroot/usr/lib"
cp "$work/debs/lib/$triple/libc.so" "$sysroot/usr/lib/libc.so"
cp -aL "$kernel/linux" "$kernel/asm-generic" "$sysroot/usr/include/"
cp -aL "$kernel_asm" "$sysroot/usr/include/asm"

# Target tools under their prefixed names: the system's binutils.
tools=$work/bin
mkdir -p "$tools"
for t in as ld ar ranlib nm strip objdump readelf objcopy; do ln -s "/usr/bin/${bu}$t" "$tools/$triple-$t"; done
export PATH=$tools:$PATH

build=$work/build
mkdir -p "$build"
cd "$build"
stage "configuring GCC"
logged "$work/configure.log" "$src/configure" --build=x86_64-linux-gnu --host=x86_64-linux-gnu --target="$triple" --with-sysroot="$sysroot" \
  --enable-languages=c,c++ --disable-multilib --disable-bootstrap --disable-nls --disable-werror \
  --disable-libsanitizer --disable-libssp --disable-libquadmath --disable-libgomp --disable-libitm \
  --disable-libvtv --disable-libatomic --disable-lto --without-isl --disable-libstdcxx-pch \
  --enable-clocale=generic
stage "building the driver"
logged "$work/make-host.log" make -j"$jobs" configure-gcc all-build-libiberty all-build-libcpp
logged "$work/make-host.log" make -j"$jobs" all-libiberty all-libcpp all-libdecnumber all-libbacktrace all-libcody
logged "$work/make-host.log" make -j"$jobs" -C gcc xgcc xg++ cpp
# The driver runs the system's compiler proper, assembler and linker, with its headers.
for p in cc1 cc1plus collect2 lto-wrapper; do ln -sf "$host_gcc/$p" "gcc/$p"; done
ln -sf "/usr/bin/${bu}as" gcc/as
ln -sf "/usr/bin/${bu}ld" gcc/collect-ld
ln -sf "/usr/bin/${bu}nm" gcc/nm
# GCC's own headers are copied, not linked: building libgcc writes unwind.h (made from its own
# sources) into gcc/include, which through a link would rewrite the system compiler's header.
rm -rf gcc/include gcc/include-fixed
cp -RL "$host_gcc/include" gcc/include
[ ! -d "$host_gcc/include-fixed" ] || cp -RL "$host_gcc/include-fixed" gcc/include-fixed
chmod -R u+w gcc/include
logged "$work/make-host.log" make -j"$jobs" -C gcc libgcc.mvars tconfig.h tm.h options.h insn-constants.h insn-flags.h insn-modes.h
# The target libraries need no compiler of their own now.
sed -i -E 's/^(configure-target-[a-zA-Z0-9+_-]+): maybe-all-gcc$/\1:/' Makefile
# The folders they are built from and in are mapped to fixed names, so that no path of this cache
# (which differs between clones) stays in what the libraries hold and the module links in.
flags="-O2 -mmusl --sysroot=$sysroot -ffile-prefix-map=$src=/musl/gcc -ffile-prefix-map=$work=/musl/work -ffile-prefix-map=$dest=/musl/$triple"
stage "building libgcc"
logged "$work/make-libgcc.log" make -j"$jobs" all-target-libgcc CFLAGS_FOR_TARGET="$flags" CXXFLAGS_FOR_TARGET="$flags"
if [ "${CS_MUSL_STOP_AFTER:-}" = libgcc ]; then
  echo "musl-toolchain: $triple: stopped after libgcc (CS_MUSL_STOP_AFTER=libgcc); its build is in $work"
  exit 0
fi
stage "building libstdc++"
logged "$work/make-libstdcxx.log" make -j"$jobs" all-target-libstdc++-v3 CFLAGS_FOR_TARGET="$flags" CXXFLAGS_FOR_TARGET="$flags"

# The toolchain's parts, laid out for toolchain.cmake.
stage "laying out the toolchain"
t=$build/$triple
mkdir -p "$dest/driver" "$dest/lib" "$dest/libgcc" "$dest/include"
cp -a gcc/xgcc gcc/xg++ gcc/cc1 gcc/cc1plus gcc/collect2 gcc/as gcc/collect-ld gcc/nm gcc/specs "$dest/driver/" 2>/dev/null || true
cp -a gcc/include "$dest/driver/include"
[ ! -e gcc/include-fixed ] || cp -a gcc/include-fixed "$dest/driver/include-fixed"
cp -L "$t/libgcc/"{crtbeginS.o,crtendS.o,crtbegin.o,crtend.o,libgcc.a,libgcc_eh.a,libgcc_s.so.1} "$dest/libgcc/"
ln -s libgcc_s.so.1 "$dest/libgcc/libgcc_s.so"
cp -L "$t/libstdc++-v3/src/.libs/libstdc++.a" "$t/libstdc++-v3/libsupc++/.libs/libsupc++.a" "$dest/lib/"
cp -aL "$t/libstdc++-v3/include" "$dest/include/c++"
cp -aL "$src/libstdc++-v3/libsupc++" "$dest/include/libsupc++"
cp -L "$t/libstdc++-v3/src/.libs/libstdc++.so.6" "$t/libgcc/libgcc_s.so.1" "$dest/runtime/"
cp -L "$sysroot/usr/lib/libc.so" "$dest/runtime/libc.so"
ln -s libc.so "$dest/runtime/libc.musl-${triple%%-*}.so.1"
ln -s libc.so "$dest/runtime/$ldso"
cat >"$dest/toolchain.cmake" <<EOF
# Written by scripts/musl-toolchain.sh for $triple ($layout). The parts are named from this
# file's folder, which may be moved or copied whole.
set(CS_MUSL_HOME "\${CMAKE_CURRENT_LIST_DIR}")
set(CS_MUSL_CXX "\${CS_MUSL_HOME}/driver/xg++")
set(CS_MUSL_CC "\${CS_MUSL_HOME}/driver/xgcc")
set(CS_MUSL_FLAGS "-B\${CS_MUSL_HOME}/driver/ -B\${CS_MUSL_HOME}/libgcc/ -mmusl --sysroot=\${CS_MUSL_HOME}/sysroot")
set(CS_MUSL_CXX_INCLUDES "-nostdinc++ -isystem \${CS_MUSL_HOME}/include/c++/$triple -isystem \${CS_MUSL_HOME}/include/c++ -isystem \${CS_MUSL_HOME}/include/libsupc++")
set(CS_MUSL_LINK "-L\${CS_MUSL_HOME}/lib -L\${CS_MUSL_HOME}/libgcc")
set(CS_MUSL_SYSROOT "\${CS_MUSL_HOME}/sysroot")
EOF
rm -rf "$work"
echo "musl-toolchain: $dest is ready in $(( SECONDS - started )) s"
