#!/usr/bin/env python3
"""Runs the Apache, PHP and Caddy recipes of docs/time-service.md as the
page gives them, each server in a temporary folder on free ports of
127.0.0.1, and asks each with the DLL's POST over HTTP and HTTPS (a test
CA's certificate for localhost).

    python3 tests/service_recipes_check.py

Run by hand where apache2, libapache2-mod-php and caddy are installed
(Debian 12's packages): the setup and CI install none of them, so no CTest
test runs this. Nothing is installed or started as a system service.

The page's blocks are read by their language: the one `php` block is the
gmt.php file; the `html` block is the include file; the `apache` blocks are
the TLS site and the include settings; the `caddy` block is the Caddyfile.
Of each, only the addresses, the certificate paths and the document root
change. The include recipe runs with PHP loaded and without, and in a time
zone far from UTC, where DATE_GMT would be off by hours."""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from docs_test import blocks  # noqa: E402
from nginx_service import die_with_parent, free_port  # noqa: E402
from tls_ca import make_pki  # noqa: E402
from tls_service import is_now, post  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.path.join(ROOT, "docs", "time-service.md")
MODULES = "/usr/lib/apache2/modules"
DOCROOT = "/var/www/html"
CERT = "/etc/letsencrypt/live/your.host/fullchain.pem"
KEY = "/etc/letsencrypt/live/your.host/privkey.pem"
FAR_ZONE = "Asia/Kolkata"  # UTC+5:30

APACHE_CONF = """\
ServerRoot {dir}
ServerName localhost
PidFile {dir}/httpd.pid
ErrorLog {dir}/error.log
Mutex file:{dir}
DefaultRuntimeDir {dir}
{user}
LoadModule mpm_prefork_module {modules}/mod_mpm_prefork.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LoadModule mime_module {modules}/mod_mime.so
LoadModule ssl_module {modules}/mod_ssl.so
LoadModule include_module {modules}/mod_include.so
{php}
TypesConfig /etc/mime.types
Listen 127.0.0.1:{http}
Listen 127.0.0.1:{https}
# Debian's default site, on this port.
<VirtualHost 127.0.0.1:{http}>
    DocumentRoot {docroot}
{http_extra}
</VirtualHost>
{tls_site}
"""
# Debian's php8.2 module configuration, as libapache2-mod-php enables it.
PHP_MODULE = """\
LoadModule php_module {modules}/libphp8.2.so
<FilesMatch ".+\\.ph(ar|p|tml)$">
    SetHandler application/x-httpd-php
</FilesMatch>"""

CADDY_GLOBAL = """\
{{
	admin off
	skip_install_trust
	storage file_system {dir}/data
	http_port {http}
}}
"""


class Failed(Exception):
    pass


def page_blocks():
    with open(PAGE, encoding="utf-8") as f:
        found = {}
        for lang, _, lines in blocks(f.read()):
            found.setdefault(lang, []).append("\n".join(lines))
    return found


def wait_port(port, proc, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def ask(what, port, pki=None):
    """The DLL's POST to 127.0.0.1:port, over HTTPS when given the test
    certificates (checked for localhost): a 200 with the time, or Failed."""
    context = ssl.create_default_context(cafile=pki.ca_pem) if pki else None
    status, body, _ = post("127.0.0.1", port, context)
    m = re.match(rb"\d+", body)
    if status != 200 or not m or not is_now(m.group()):
        raise Failed(f"{what}: {status} {body[:80]!r}, want 200 and the time")
    print(f"ok   {what}: {status} {body.decode(errors='replace')}", flush=True)


class Server:
    """A server process in the foreground, stopped on the way out."""

    def __init__(self, command, ports, env=None, log=None):
        self.command, self.ports, self.env, self.log = command, ports, env, log

    def __enter__(self):
        self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT
                                     if self.log is None else open(self.log, "w"),
                                     env=self.env, preexec_fn=die_with_parent,
                                     start_new_session=True)
        if not all(wait_port(p, self.proc) for p in self.ports):
            self.__exit__()
            raise Failed(f"{self.command[0]} did not start" + self._log())
        return self

    def _log(self):
        if self.log and os.path.exists(self.log):
            with open(self.log) as f:
                return ": " + f.read()[-1500:]
        return ""

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            # Apache's children follow their parent's process group.
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def apache(work, pki, page, php, include):
    """The page's Apache recipe with PHP, or its include recipe (with or
    without PHP loaded), over HTTP and HTTPS."""
    folder = tempfile.mkdtemp(prefix="apache-", dir=work)
    docroot = os.path.join(folder, "html")
    os.makedirs(os.path.join(docroot, "access"))
    leaf = pki.leaves["trusted"]
    tls_site, settings = page["apache"]

    def local(text):
        return (text.replace(CERT, leaf.cert).replace(KEY, leaf.key)
                .replace(DOCROOT, docroot).replace("your.host", "localhost"))

    if include:
        body = page["html"][0]
        extra = "\n".join("    " + line for line in local(settings).splitlines())
    else:
        body = page["php"][0]
        extra = ""
    with open(os.path.join(docroot, "access", "gmt.php"), "w", encoding="utf-8") as f:
        f.write(body)
    ports = {"http": free_port(), "https": free_port()}
    tls = local(tls_site).replace("*:443", f"127.0.0.1:{ports['https']}")
    tls = tls.replace("</VirtualHost>", extra + "\n</VirtualHost>")
    user = "User www-data\nGroup www-data" if os.geteuid() == 0 else ""
    conf = os.path.join(folder, "httpd.conf")
    with open(conf, "w") as f:
        f.write(APACHE_CONF.format(dir=folder, user=user, modules=MODULES,
                                   php=PHP_MODULE.format(modules=MODULES) if php else "",
                                   docroot=docroot, http_extra=extra, tls_site=tls, **ports))
    for root, dirs, files in os.walk(folder):  # the children read it as www-data
        for name in dirs + files:
            os.chmod(os.path.join(root, name), 0o755)
    os.chmod(folder, 0o755)
    os.chmod(work, 0o755)
    env = dict(os.environ, TZ=FAR_ZONE, APACHE_RUN_DIR=folder, APACHE_LOCK_DIR=folder,
               APACHE_LOG_DIR=folder)
    what = ("Apache, includes" + (" (PHP loaded)" if php else "") if include
            else "Apache, PHP")
    with Server([shutil.which("apache2") or "/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"],
                ports.values(), env, os.path.join(folder, "server.log")):
        ask(f"{what}, HTTP", ports["http"], None)
        ask(f"{what}, HTTPS", ports["https"], pki)


def caddy(work, pki, page):
    folder = tempfile.mkdtemp(prefix="caddy-", dir=work)
    leaf = pki.leaves["trusted"]
    ports = {"http": free_port(), "https": free_port()}
    text = page["caddy"][0]
    text = text.replace("http://your.host {", f"http://localhost:{ports['http']} {{")
    text = text.replace("your.host {", f"https://localhost:{ports['https']} {{\n"
                                       f"\ttls {leaf.cert} {leaf.key}")
    conf = os.path.join(folder, "Caddyfile")
    with open(conf, "w") as f:
        f.write(CADDY_GLOBAL.format(dir=folder, http=ports["http"]) + text + "\n")
    env = dict(os.environ, HOME=folder, XDG_DATA_HOME=folder, XDG_CONFIG_HOME=folder)
    with Server([shutil.which("caddy") or "/usr/bin/caddy", "run", "--config", conf,
                 "--adapter", "caddyfile"], ports.values(), env,
                os.path.join(folder, "server.log")):
        ask("Caddy, HTTP", ports["http"], None)
        ask("Caddy, HTTPS", ports["https"], pki)


def main():
    missing = [tool for tool in ("apache2", "caddy")
               if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}")]
    if not os.path.exists(os.path.join(MODULES, "libphp8.2.so")):
        missing.append("libapache2-mod-php")
    if missing:
        print(f"FAIL not installed: {', '.join(missing)} (sudo apt install apache2 "
              "libapache2-mod-php caddy)")
        return 1
    page = page_blocks()
    if page.get("php") != ["<?php echo time();"]:
        raise SystemExit(f"FAIL the page's PHP file is {page.get('php')}")
    work = tempfile.mkdtemp(prefix="kestrune-recipes-")
    failures = 0
    try:
        pki = make_pki(os.path.join(work, "pki"))
        runs = [("Apache, PHP", lambda: apache(work, pki, page, True, False)),
                ("Apache, includes", lambda: apache(work, pki, page, False, True)),
                ("Apache, includes (PHP loaded)", lambda: apache(work, pki, page, True, True)),
                ("Caddy", lambda: caddy(work, pki, page))]
        for what, run in runs:
            try:
                run()
            except (Failed, OSError, ssl.SSLError) as e:
                failures += 1
                print(f"FAIL {what}: {e}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
