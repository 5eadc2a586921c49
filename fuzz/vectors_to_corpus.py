"""Writes each "text" of the conformance vector files into a corpus folder,
one file per text, named by its content so reruns add nothing twice.

    python3 fuzz/vectors_to_corpus.py CORPUS_DIR FILE.jsonl...
"""

import hashlib
import json
import os
import sys


def main(corpus, files):
    os.makedirs(corpus, exist_ok=True)
    for path in files:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                text = json.loads(line).get("text")
                if text is None:
                    continue
                data = text.encode("utf-8", "surrogatepass")
                target = os.path.join(corpus, "vector-" + hashlib.sha1(data).hexdigest())
                if not os.path.exists(target):
                    with open(target, "wb") as out:
                        out.write(data)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
