#!/usr/bin/env python3
"""Real caches from Debian's archive on 127.0.0.1, each in front of an origin
of the test's, for tests:

    with Varnish(origin_port) as varnish:      # varnish.port
    with Apache(origin_port) as apache:        # apache.ports["cache"], ["ignore_query"]

Varnish runs its built-in rules (which ignore a request's Cache-Control),
except that under /ignore-query/ it hashes the URL without its query, so
every query asks for the one object. Apache is mod_cache (mod_cache_disk)
with CacheIgnoreCacheControl On in front of mod_proxy; on ports["ignore_query"]
it also has CacheIgnoreQueryString On. Both pass the origin's Date on
untouched when they ask it, and add an Age to what they serve from their
cache (Apache with a Date of its own: the time of the request).

Neither is started by the system's service scripts: each runs in the
foreground with its own configuration, and writes every file (working
folder, cache, logs) to a temporary folder of its own. They stop when the
`with` block ends, and with the process that started them however that
ends."""
import os
import pwd
import shutil
import subprocess
import tempfile

from nginx_service import die_with_parent, free_port, stop_process, wait_listening

# Varnish compiles its configuration with the C compiler before it listens.
STARTUP_SECONDS = 30

VCL = """\
vcl 4.1;
backend origin {{ .host = "127.0.0.1"; .port = "{origin}"; }}

sub vcl_hash {{
    if (req.url ~ "^/ignore-query/") {{
        hash_data(regsub(req.url, "\\?.*$", ""));
        if (req.http.host) {{ hash_data(req.http.host); }} else {{ hash_data(server.ip); }}
        return (lookup);
    }}
}}
"""

APACHE_MODULES = ("mpm_event", "authz_core", "proxy", "proxy_http", "cache", "cache_disk")
APACHE_MODULE_DIR = "/usr/lib/apache2/modules"
# The user Apache's workers run as when it is started as root (Debian's).
APACHE_USER = "www-data"

APACHE_CONF = """\
ServerRoot {dir}
ServerName localhost
PidFile {dir}/httpd.pid
DefaultRuntimeDir {dir}
ErrorLog {dir}/error.log
LogLevel warn
{modules}
{user}
Listen 127.0.0.1:{cache}
Listen 127.0.0.1:{ignore_query}
StartServers 1
ServerLimit 1
ThreadsPerChild 16
MaxRequestWorkers 16
MinSpareThreads 1
MaxSpareThreads 16
CacheRoot {dir}/cache
CacheEnable disk /
CacheIgnoreCacheControl On
ProxyPass / http://127.0.0.1:{origin}/
<VirtualHost 127.0.0.1:{ignore_query}>
    CacheIgnoreQueryString On
</VirtualHost>
"""


class CacheError(Exception):
    pass


class _Daemon:
    """A server started in the foreground, retried on fresh ports (a free
    port may be taken in between), stopped with its temporary folder."""
    name = "server"
    log_name = "error.log"

    def __init__(self, port_names):
        self.port_names = port_names
        self.dir = tempfile.mkdtemp(prefix=f"kestrune-{self.name}-")
        self.proc = None
        self.ports = {}

    def command(self):
        raise NotImplementedError

    def __enter__(self):
        try:
            for _ in range(5):
                self.ports = {name: free_port() for name in self.port_names}
                if len(set(self.ports.values())) < len(self.ports):
                    continue
                with open(os.path.join(self.dir, "stdout.log"), "w") as out:
                    self.proc = subprocess.Popen(
                        self.command(), stdin=subprocess.DEVNULL, stdout=out,
                        stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
                if wait_listening(self.proc, sorted(self.ports.values()), STARTUP_SECONDS):
                    return self
                stop_process(self.proc)
            raise CacheError(f"{self.name} did not start: " + self.log()[-2000:])
        except BaseException:
            self.__exit__()
            raise

    def __exit__(self, *exc):
        stop_process(self.proc)
        self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        text = ""
        for name in ("stdout.log", self.log_name):
            try:
                with open(os.path.join(self.dir, name)) as f:
                    text += f.read()
            except OSError:
                pass
        return text or "(no log)"


class Varnish(_Daemon):
    name = "varnish"
    log_name = "stdout.log"

    def __init__(self, origin_port, binary=None):
        super().__init__(["cache"])
        self.binary = binary or shutil.which("varnishd") or "/usr/sbin/varnishd"
        self.vcl = os.path.join(self.dir, "default.vcl")
        with open(self.vcl, "w") as f:
            f.write(VCL.format(origin=origin_port))

    @property
    def port(self):
        return self.ports["cache"]

    def command(self):
        # -j none: no jail, so it runs as whoever starts it, root or not.
        return [self.binary, "-F", "-j", "none", "-n", os.path.join(self.dir, "work"),
                "-a", f"127.0.0.1:{self.port}", "-f", self.vcl, "-s", "malloc,16m"]


class Apache(_Daemon):
    name = "apache"

    def __init__(self, origin_port, binary=None):
        super().__init__(["cache", "ignore_query"])
        self.binary = binary or shutil.which("apache2") or "/usr/sbin/apache2"
        self.origin_port = origin_port
        self.conf = os.path.join(self.dir, "httpd.conf")
        os.mkdir(os.path.join(self.dir, "cache"))
        self.user = ""
        if os.geteuid() == 0:
            # Started as root, Apache serves (and writes its cache) as a user
            # of its own; it refuses to serve as root.
            try:
                pwd.getpwnam(APACHE_USER)
            except KeyError:
                raise CacheError(f"Apache runs as root only as a user of its own: no"
                                 f" {APACHE_USER} user here")
            self.user = f"User {APACHE_USER}\nGroup {APACHE_USER}"
            os.chmod(self.dir, 0o755)
            os.chmod(os.path.join(self.dir, "cache"), 0o777)

    def command(self):
        modules = "\n".join(f"LoadModule {m}_module {APACHE_MODULE_DIR}/mod_{m}.so"
                            for m in APACHE_MODULES)
        with open(self.conf, "w") as f:
            f.write(APACHE_CONF.format(dir=self.dir, modules=modules, user=self.user,
                                       origin=self.origin_port, **self.ports))
        return [self.binary, "-d", self.dir, "-f", self.conf, "-DFOREGROUND"]
