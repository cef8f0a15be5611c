"""A release feed over HTTPS on 127.0.0.1 for the updater's tests.

Usage: feed_server.py FOLDER CERT KEY PORT_FILE

Serves FOLDER's files under /vorn/. A file NAME with a NAME.cut beside it
is announced whole and cut off after half its bytes, as a server that dies
mid-transfer would. A file NAME with a NAME.endless beside it is sent
without a length, its bytes over and over until the client hangs up. The
chosen port is written to PORT_FILE once the server listens.
"""

import http.server
import os
import ssl
import sys

folder, cert, key, port_file = sys.argv[1:5]


class Feed(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if not self.path.startswith("/vorn/"):
            self.send_error(404)
            return
        name = self.path[len("/vorn/"):]
        path = os.path.join(folder, *name.split("/"))
        if ".." in name.split("/") or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        if os.path.exists(path + ".endless"):
            self.end_headers()
            try:
                while True:
                    self.wfile.write(body)
            except (ssl.SSLError, ConnectionError):
                pass  # curl hung up
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if os.path.exists(path + ".cut"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        try:
            self.wfile.write(body)
        except (ssl.SSLError, ConnectionError):
            pass  # curl hung up: the file was over its limit


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Feed)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
