# A model server on 127.0.0.1 for the program's benchmarks: every reply is an
# Anthropic stream; a request that carries fewer than TOOL_TURNS tool results
# since its last prompt (so each prompt of a long conversation counts anew)
# gets CALLS `read` calls on READ_PATH (a larger line limit each time, since a
# run ends on repeated identical calls), any other the text "pong", or with
# TEXT_BYTES a text of that many bytes in 1 KiB deltas. Prints its port on
# the first line of standard output.
# Usage: python3 bench/model_server.py TOOL_TURNS READ_PATH [CALLS [TEXT_BYTES]]
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOOL_TURNS = int(sys.argv[1])
READ_PATH = sys.argv[2]
CALLS = int(sys.argv[3]) if len(sys.argv) > 3 else 1
TEXT_BYTES = int(sys.argv[4]) if len(sys.argv) > 4 else 0

def sse(event, data):
    return "event: %s\ndata: %s\n\n" % (event, json.dumps(data))

def reply(blocks, stop):
    """`blocks`: (content_block, [delta, ...]) in order."""
    body = sse("message_start", {"type": "message_start", "message": {
        "id": "msg_1", "type": "message", "role": "assistant", "content": [],
        "usage": {"input_tokens": 3, "output_tokens": 1}}})
    for index, (block, deltas) in enumerate(blocks):
        body += sse("content_block_start", {"type": "content_block_start", "index": index,
                                            "content_block": block})
        for delta in deltas:
            body += sse("content_block_delta", {"type": "content_block_delta", "index": index,
                                                "delta": delta})
        body += sse("content_block_stop", {"type": "content_block_stop", "index": index})
    body += sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop},
                                  "usage": {"output_tokens": 7}})
    body += sse("message_stop", {"type": "message_stop"})
    return body.encode()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers["content-length"])))
        results = 0
        for m in request.get("messages", []):
            blocks = m.get("content") if isinstance(m.get("content"), list) else []
            answered = sum(1 for b in blocks if b.get("type") == "tool_result")
            if m.get("role") == "user" and not answered:
                results = 0  # a prompt: the count starts again
            results += answered
        if results < TOOL_TURNS:
            calls = []
            for i in range(CALLS):
                n = results + i
                arguments = json.dumps({"file_path": READ_PATH, "limit": n + 1})
                calls.append(({"type": "tool_use", "id": "toolu_%d" % n, "name": "read", "input": {}},
                              [{"type": "input_json_delta", "partial_json": arguments}]))
            body = reply(calls, "tool_use")
        elif TEXT_BYTES:
            piece = "lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 18
            piece = (piece * 2)[:1024]
            deltas = [{"type": "text_delta", "text": piece[:min(1024, TEXT_BYTES - at)]}
                      for at in range(0, TEXT_BYTES, 1024)]
            body = reply([({"type": "text", "text": ""}, deltas)], "end_turn")
        else:
            body = reply([({"type": "text", "text": ""}, [{"type": "text_delta", "text": "pong"}])],
                         "end_turn")
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
