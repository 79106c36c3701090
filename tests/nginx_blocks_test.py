#!/usr/bin/env python3
"""The shipped nginx blocks (tools/nginx-time-service.conf and
tools/nginx-time-service-tls.conf), as a user installs them, natively:

- `nginx -t` beside a copy of Debian's default site, which claims
  default_server on port 80 for IPv4 and IPv6: the HTTP block alone, and with
  the TLS block given a certificate, pass; the TLS block as shipped, whose
  certificate does not exist yet, fails and names the missing file. Every
  listen line of every file moves from 80 and 443 to the same free ports,
  so the check needs no root and no free port 80.
- served (tests/nginx_service.py) on 127.0.0.1 and ::1, the HTTP block and
  the TLS block with a certificate for localhost from a test CA answer
  POST /access/gmt.php with the time over IPv4 and IPv6, over TLS 1.2 and
  1.3, checked against the test CA; TLS 1.1 is refused. (nginx 1.22 offers
  TLS 1.3 only when the block names it; OpenSSL 3 refuses TLS 1.1 on its
  own, older ones do not.)"""
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nginx_service import (HAVE_IPV6, SHIPPED_CONF, SHIPPED_TLS_CONF, Nginx,  # noqa: E402
                           NginxError, free_port)
from tls_ca import make_pki  # noqa: E402
from tls_service import is_now, post  # noqa: E402

PATH = "/access/gmt.php"
DEBIAN_DEFAULT = "/etc/nginx/sites-available/default"
# The active lines of Debian 12's default site, for a machine without it.
DEBIAN_DEFAULT_COPY = """\
server {
\tlisten 80 default_server;
\tlisten [::]:80 default_server;
\troot /var/www/html;
\tindex index.html index.htm index.nginx-debian.html;
\tserver_name _;
\tlocation / {
\t\ttry_files $uri $uri/ =404;
\t}
}
"""

TEST_WRAPPER = """\
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{}}
http {{
    access_log off;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
{includes}
}}
"""


class Failed(Exception):
    pass


def moved(text, ports):
    """text with each listen line's port moved by `ports` ({80: n, 443: m});
    without IPv6 here, the [::] lines go, as the shipped comments say."""
    def move(m):
        if m.group(2) and not HAVE_IPV6:
            return ""
        return f"{m.group(1)}listen {m.group(2) or ''}{ports[int(m.group(3))]}{m.group(4)}"
    return re.sub(r"^(\s*)listen\s+(\[::\]:)?(\d+)\b(.*)$", move, text, flags=re.M)


def nginx_test(nginx, files, ports, replace=()):
    """`nginx -t` of a wrapper that includes copies of files (their ports
    moved, and each (old, new) of replace applied); (passed, output)."""
    folder = tempfile.mkdtemp(prefix="kestrune-nginx-t-")
    try:
        includes = []
        for n, path in enumerate(files):
            with open(path) as f:
                text = moved(f.read(), ports)
            for old, new in replace:
                text = text.replace(old, new)
            copy = os.path.join(folder, f"{n}-{os.path.basename(path)}")
            with open(copy, "w") as f:
                f.write(text)
            includes.append(f"    include {copy};")
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(TEST_WRAPPER.format(dir=folder, includes="\n".join(includes)))
        p = subprocess.run([nginx, "-t", "-p", folder, "-c", conf, "-e",
                            os.path.join(folder, "error.log")],
                           capture_output=True, text=True, timeout=60)
        return p.returncode == 0, (p.stdout + p.stderr).strip()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def config_tests(nginx, pki, work):
    default_site = DEBIAN_DEFAULT
    if not os.path.exists(default_site):
        default_site = os.path.join(work, "default")
        with open(default_site, "w") as f:
            f.write(DEBIAN_DEFAULT_COPY)
    ports = {80: free_port(), 443: free_port()}
    leaf = pki.leaves["trusted"]
    shipped_paths = [("/etc/letsencrypt/live/your.host/fullchain.pem", leaf.cert),
                     ("/etc/letsencrypt/live/your.host/privkey.pem", leaf.key)]
    # (what, files, replacements, passes, text the output must hold)
    cases = [
        ("the HTTP block beside the default site", [default_site, SHIPPED_CONF], (), True,
         "test is successful"),
        ("both blocks, the TLS one with a certificate, beside the default site",
         [default_site, SHIPPED_CONF, SHIPPED_TLS_CONF], shipped_paths, True,
         "test is successful"),
        ("the TLS block as shipped, before a certificate exists",
         [default_site, SHIPPED_CONF, SHIPPED_TLS_CONF], (), False,
         'cannot load certificate "/etc/letsencrypt/live/your.host/fullchain.pem"'),
    ]
    failures = []
    for what, files, replace, passes, text in cases:
        passed, out = nginx_test(nginx, files, ports, replace)
        if passed != passes or text not in out:
            failures.append(f"{what}: nginx -t {'passed' if passed else 'failed'}, want "
                            f"{'pass' if passes else 'fail'} with {text!r}:\n{out}")
        else:
            print(f"ok   nginx -t, {what}")
    return failures


def tls_context(pki, lowest=None, highest=None):
    context = ssl.create_default_context(cafile=pki.ca_pem)
    if highest and highest < ssl.TLSVersion.TLSv1_2:
        context.set_ciphers("DEFAULT:@SECLEVEL=0")  # let this client offer TLS 1.1
    with warnings.catch_warnings():  # the old versions are deprecated: the point
        warnings.simplefilter("ignore", DeprecationWarning)
        if lowest:
            context.minimum_version = lowest
        if highest:
            context.maximum_version = highest
    return context


def serving_tests(nginx_binary, pki):
    v = ssl.TLSVersion
    addresses = ["127.0.0.1"] + (["::1"] if HAVE_IPV6 else [])
    failures = [] if HAVE_IPV6 else ["this machine has no ::1: IPv6 untested"]
    with Nginx(binary=nginx_binary, tls=pki.leaves["trusted"]) as nginx:
        # (what, address, port, context, TLS version expected, or None to be refused)
        cases = []
        for address in addresses:
            cases.append((f"HTTP over {address}", address, nginx.port, None, None))
            cases.append((f"HTTPS over {address}", address, nginx.ports["https"],
                          tls_context(pki), "TLSv1.3"))
        cases += [("HTTPS, TLS 1.2", "127.0.0.1", nginx.ports["https"],
                   tls_context(pki, highest=v.TLSv1_2), "TLSv1.2"),
                  ("HTTPS, TLS 1.1", "127.0.0.1", nginx.ports["https"],
                   tls_context(pki, lowest=v.TLSv1_1, highest=v.TLSv1_1), None)]
        for what, address, port, context, version in cases:
            refused = context is not None and version is None
            try:
                status, body, got = post(address, port, context)
            except (ssl.SSLError, OSError) as e:
                if refused:
                    print(f"ok   {what}: refused ({e.__class__.__name__})")
                else:
                    failures.append(f"{what}: {e}")
                continue
            if refused:
                failures.append(f"{what}: answered {status} over {got}, want refused")
                continue
            seconds = re.match(rb"(\d+)\.\d{3}$", body)
            if status != 200 or not seconds or not is_now(seconds.group(1)):
                failures.append(f"{what}: {status} {body[:80]!r}, want 200 and the time")
            elif context and got != version:
                failures.append(f"{what}: negotiated {got}, want {version}")
            else:
                print(f"ok   {what}: {status} {body.decode()}" + (f" over {got}" if got else ""))
    return failures


def main():
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    work = tempfile.mkdtemp(prefix="kestrune-nginx-blocks-")
    try:
        pki = make_pki(os.path.join(work, "pki"))
        failures = config_tests(nginx, pki, work) + serving_tests(nginx, pki)
    except NginxError as e:
        failures = [str(e)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
