"""Sphinx configuration of quorvelle's documentation.

The pages are MyST markdown, so that they read the same on a forge and in
the built HTML, and sections move between them and the README unchanged.
The reference page is rendered from the type stubs by the local extension
_ext/stubdoc.py.  The docs session builds with -W: every warning fails it.
"""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "quorvelle"
author = "the quorvelle developers"
copyright = "the quorvelle developers"
release = "0.1.0"

extensions = ["myst_parser", "stubdoc"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "requirements.txt"]
# Links to headings as page.md#the-heading, as on a forge.
myst_heading_anchors = 3
html_theme = "alabaster"
html_title = "quorvelle"
# The stubs the reference page is rendered from, relative to this folder.
stubdoc_path = "../src/quorvelle-stubs/__init__.pyi"
stubdoc_module = "quorvelle"
