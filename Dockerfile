# roomcast's container image, the way pipeline steps ship: built on Debian,
# shipped as the binary and the few files it loads at run time, nothing else
# (no shell, no package manager).

FROM debian:bookworm-slim AS build
# Empty: as many jobs as the machine has processors.
ARG JOBS=
WORKDIR /src
# The tools first, from the Makefile's own list, so that a change of the
# sources does not install them again. A base that has them all already
# (make image-test's) fetches nothing.
COPY Makefile ./
RUN if ! command -v make >/dev/null; then \
      apt-get update -qq \
      && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends make >/dev/null; \
    fi \
 && make deps-static-curl \
 && rm -rf /var/lib/apt/lists/*
# Debian's source package of curl, from this stage's own suites (the
# security suite included, so that its fixes come along): a deb-src line
# beside each deb line. apt checks the files against the archive's signed
# index. A build that mounts a folder here (make image-test does) keeps the
# package there, and the next build takes it from there.
ARG CURL_SOURCE=/var/cache/roomcast/curl-source
RUN set -eu; \
    mkdir -p "$CURL_SOURCE"; \
    if ! ls "$CURL_SOURCE"/curl_*.dsc >/dev/null 2>&1; then \
      for list in /etc/apt/sources.list.d/*.sources; do \
        [ ! -f "$list" ] || sed -i 's/^Types: deb$/Types: deb deb-src/' "$list"; \
      done; \
      if [ -f /etc/apt/sources.list ]; then \
        sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >/etc/apt/sources.list.d/deb-src.list; \
      fi; \
      apt-get update -qq; \
      cd "$CURL_SOURCE" && apt-get source --download-only -qq curl >/dev/null; \
      rm -rf /var/lib/apt/lists/*; \
    fi
# The lean static libcurl, then roomcast linked with it (image/build-curl
# says what it holds and why).
COPY image/build-curl image/
RUN image/build-curl "$(ls "$CURL_SOURCE"/curl_*.dsc | sort -V | tail -n 1)" /opt/curl ${JOBS}
COPY . .
RUN make build BUILD=/build STATIC_CURL=/opt/curl ${JOBS:+JOBS=$JOBS}
# Everything the loader maps at start, at its own path (the loader included),
# found by ldd (the C library and md4c, which Debian ships shared only);
# then what is only opened later: the name service modules and their
# configuration (libcurl resolves "localhost" through them), OpenSSL's
# configuration (read at start by the built-in OpenSSL too), and the trusted
# certificates.
RUN set -eu; \
    mkdir -p /image/usr/bin /image/etc/ssl/certs; \
    strip -o /image/usr/bin/roomcast /build/roomcast; \
    if ldd /build/roomcast | grep 'not found'; then exit 1; fi; \
    libs=$(ldd /build/roomcast | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); \
    libdir=$(dirname "$(ldd /build/roomcast | awk '$1 == "libc.so.6" { print $3 }')"); \
    for lib in $libs "$libdir/libnss_files.so.2" "$libdir/libnss_dns.so.2"; do \
      cp --parents -L "$lib" /image; \
    done; \
    cp --parents -L /usr/lib/ssl/openssl.cnf /image; \
    cp /etc/ssl/certs/ca-certificates.crt /image/etc/ssl/certs/; \
    printf 'hosts: files dns\n' >/image/etc/nsswitch.conf; \
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >/image/etc/hosts

FROM scratch
# The version of the CMake project; the image test checks that they agree.
ARG VERSION=0.1.0
# Where the sources are published (as docs.md says), and under which licence
# (an SPDX expression, given by the release build).
ARG SOURCE=https://github.com/roomcast/roomcast
ARG LICENSES=
LABEL org.opencontainers.image.title="roomcast" \
      org.opencontainers.image.description="Posts one message from a CI pipeline step to a Matrix room and/or an IRC channel" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.source="${SOURCE}" \
      org.opencontainers.image.licenses="${LICENSES}"
COPY --from=build /image/ /
ENTRYPOINT ["/usr/bin/roomcast"]
