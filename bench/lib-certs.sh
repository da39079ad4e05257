# shellcheck shell=bash
# Sourced by the benchmark scripts: makes a CA of this run and a server
# certificate for localhost / 127.0.0.1 and any further names given, in folder
# $1 (ca.pem, srv.pem, srv.key). bench_make_certs DIR [DNS-NAME...]
bench_make_certs() {
  local d=$1 san="DNS:localhost,IP:127.0.0.1" h
  shift
  for h in "$@"; do san+=",DNS:$h"; done
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$d/ca.key" 2>/dev/null
  openssl req -x509 -new -key "$d/ca.key" -out "$d/ca.pem" -days 1 -subj /CN=bench-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$d/srv.key" 2>/dev/null
  openssl req -new -key "$d/srv.key" -out "$d/srv.csr" -subj /CN=localhost 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" >"$d/ext"
  openssl x509 -req -in "$d/srv.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -out "$d/srv.pem" -days 1 -extfile "$d/ext" 2>/dev/null
}
