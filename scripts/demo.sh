#!/usr/bin/env bash
# The main job: `pip install .` (which builds the native module) into a
# virtual environment, then the installed package at work: the registry,
# model resolution, cost estimates, and one document parsed end to end by the
# Reducto client, synchronously and as awaitables, against a local stand-in
# of that service on 127.0.0.1 (no outside network, no API key needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
venv=build/demo-venv
python=${PYTHON:-python3}
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
"$venv/bin/python" -m pip install -q --disable-pip-version-check .
"$venv/bin/python" - <<'EOF'
import asyncio
import sys

sys.path.insert(0, "python/tests")  # the stand-in service of the tests
import vantorel
from fakes.server import FakeServer, reducto_parse_reply, script_reducto_parse

print(f"vantorel {vantorel.__version__} installed at {vantorel.__file__}")
print(f"{len(vantorel.providers())} providers, {len(vantorel.list_models())} models, "
      f"modes {vantorel.modes()}")
for ref, mode in [("reducto", None), ("Reducto / Agentic", None), ("claude", "extract"),
                  ("llama", None), ("tesseract", "ocr")]:
    print(f"  resolve_model({ref!r}, {mode!r}) -> {vantorel.resolve_model(ref, mode)}")
for model in ["reducto/standard", "anthropic/claude-sonnet-5", "tesseract/default"]:
    cost = vantorel.estimate_cost(model, "parse", 100)
    print(f"  100 pages with {model}: " + (f"${cost:.2f}" if cost is not None else "no price"))

document = b"%PDF-1.4\n% a small stand-in document\n"
with FakeServer() as service:
    script_reducto_parse(service, reducto_parse_reply(pages=3, blocks=2, job_id="demo-job"))
    request = {"input": {"kind": "path", "path": "report.pdf"}, "model": "reducto",
               "api_key": "demo-key", "base_url": service.url}
    result = vantorel.parse(request, data=document)
    print(f"parse: {len(result['pages'])} pages, {result['usage']['pages']} billed, "
          f"cost ${result.get('cost_usd', 0):.3f}, {result['latency_ms']} ms, "
          f"model {result['model']}, job {result['provider_job_id']}")
    print("  first page markdown:", result["pages"][0]["markdown"].replace("\n", " | "))

    async def many():
        return await asyncio.gather(*[vantorel.aparse(request, data=document) for _ in range(50)])

    results = asyncio.run(many())
    print(f"aparse: {len(results)} concurrent calls, all with "
          f"{ {len(r['pages']) for r in results} } pages; the service saw "
          f"{len(service.requests)} requests")
    try:
        vantorel.parse({**request, "model": "nosuch"}, data=document)
    except vantorel.CoreError as error:
        print("an unknown model raises CoreError:", error.args[0])
EOF
