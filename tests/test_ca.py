#!/usr/bin/env python3
"""The test CA of a whole Windows test run: `setup` makes one PKI
(tests/tls_ca.py) in FOLDER and trusts its CA in the build's Wine prefix;
`cleanup` takes the CA out again and removes the folder. The HTTPS tests
between them find it through KESTRUNE_TEST_PKI=FOLDER and take it as given,
so the keys are made and the prefix's store changed once a run, not once a
test.

    test_ca.py setup|cleanup --wine WINE_RUN --trust trust_test_ca.exe --folder DIR"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tls_ca import MANIFEST, PkiError, load_pki, make_pki  # noqa: E402
from tls_service import TrustError, trust_ca  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("action", choices=("setup", "cleanup"))
    ap.add_argument("--wine", required=True, help="the build's wine-run.sh")
    ap.add_argument("--trust", required=True, help="trust_test_ca.exe")
    ap.add_argument("--folder", required=True, help="where the PKI lives for the run")
    a = ap.parse_args()
    try:
        if a.action == "setup":
            # An interrupted run's CA is taken out first; its keys go with it.
            if os.path.isdir(a.folder):
                try:
                    trust_ca(a.wine, a.trust, load_pki(a.folder).ca_der, add=False)
                except PkiError:
                    pass
                shutil.rmtree(a.folder)
            pki = make_pki(a.folder)
            print(f"test CA {pki.ca_pem}: {trust_ca(a.wine, a.trust, pki.ca_der)}")
        elif os.path.isfile(os.path.join(a.folder, MANIFEST)):
            pki = load_pki(a.folder)
            print(f"test CA {pki.ca_pem}: {trust_ca(a.wine, a.trust, pki.ca_der, add=False)}")
            shutil.rmtree(a.folder)
        else:
            # The setup failed before its PKI was whole, and so before it
            # trusted anything: only the folder is left to go.
            print(f"no test CA in {a.folder}")
            shutil.rmtree(a.folder, ignore_errors=True)
    except (PkiError, TrustError) as e:
        print(f"FAIL {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
