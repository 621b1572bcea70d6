# roomcast's container image, the way pipeline steps ship: built on Debian,
# shipped as the binary and the few files it loads at run time, nothing else
# (no shell, no package manager).

FROM debian:bookworm-slim AS build
# Empty: as many jobs as the machine has processors.
ARG JOBS=
WORKDIR /src
# The tools first, from the Makefile's own list, so that a change of the
# sources does not install them again.
COPY Makefile ./
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends make >/dev/null \
 && make deps-build \
 && rm -rf /var/lib/apt/lists/*
COPY . .
RUN make build BUILD=/build ${JOBS:+JOBS=$JOBS}
# Everything the loader maps at start, at its own path (the loader included),
# found by ldd; then what is only opened later: the name service modules and
# their configuration (libcurl resolves "localhost" through them), OpenSSL's
# configuration, and the trusted certificates.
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
