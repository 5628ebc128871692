"""The `stubdoc` directive: the API reference, rendered from the type stubs.

quorvelle's functions carry no runtime docstrings, so autodoc has nothing to
read from the module.  Their documentation lives in the stubs
(src/quorvelle-stubs/__init__.pyi), which this extension reads with `ast`,
without importing anything: each function becomes a `py:function` entry with
the stub's signature and docstring, each protocol class a `py:class` entry
with its properties.  The entries are written as MyST markdown and parsed in
the page, so the docstrings keep their markdown (`code` in backticks).

    ```{stubdoc}
    ```

renders the file named by the configuration value `stubdoc_path` (relative
to the docs folder), as the module named by `stubdoc_module`.  A stub without a docstring is a warning, and so an
error in the docs session's -W build.
"""

import ast
from pathlib import Path

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

LOG = logging.getLogger(__name__)


def _signature(func: ast.FunctionDef) -> str:
    """`name(args) -> returns`, as the stub spells it."""
    text = f"{func.name}({ast.unparse(func.args)})"
    if func.returns is not None:
        text += " -> " + ast.unparse(func.returns)
    return text


def _decorators(node) -> set:
    names = set()
    for deco in node.decorator_list:
        names.add(ast.unparse(deco))
    return names


def _fence(level: int) -> str:
    """The backticks of a directive nested `level` deep: outer fences are longer."""
    return "`" * (3 + level)


class StubDoc(SphinxDirective):
    has_content = False
    required_arguments = 0

    def run(self):
        path = (Path(self.env.srcdir) / self.config.stubdoc_path).resolve()
        self.env.note_dependency(str(path))
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        # The functions first, then the protocols their signatures name.
        lines = [f"```{{py:module}} {self.config.stubdoc_module}", ":no-index:", "```", ""]
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                self._function(node, lines, level=0, path=path)
        for node in tree.body:
            if isinstance(node, ast.ClassDef):
                self._class(node, lines, path=path)
        container = nodes.container()
        self.state.nested_parse(StringList(lines, source=str(path)), self.content_offset,
                                container)
        return container.children

    def _docstring(self, node, path: Path) -> list:
        text = ast.get_docstring(node)
        if not text:
            LOG.warning("%s has no docstring in the stubs", node.name,
                        location=(str(path), node.lineno))
            return []
        return text.splitlines()

    def _function(self, func, lines, level, path):
        fence = _fence(level)
        lines += [f"{fence}{{py:function}} {_signature(func)}", ""]
        lines += self._docstring(func, path)
        lines += [fence, ""]

    def _class(self, cls, lines, path):
        bases = ", ".join(ast.unparse(b) for b in cls.bases)
        outer = _fence(1)
        lines += [f"{outer}{{py:class}} {cls.name}({bases})", ""]
        lines += self._docstring(cls, path)
        if "type_check_only" in _decorators(cls):
            lines += ["", "A protocol for type checkers only: there is nothing to import at "
                          "run time."]
        lines.append("")
        setters = {}
        for item in cls.body:
            if isinstance(item, ast.FunctionDef):
                for deco in item.decorator_list:
                    if isinstance(deco, ast.Attribute) and deco.attr == "setter":
                        value = item.args.posonlyargs[1:] + item.args.args[1:]
                        setters[item.name] = ast.unparse(value[0].annotation) if value else ""
        for item in cls.body:
            if not isinstance(item, ast.FunctionDef) or "property" not in _decorators(item):
                continue
            inner = _fence(0)
            lines += [f"{inner}{{py:property}} {item.name}"]
            if item.returns is not None:
                lines.append(":type: " + ast.unparse(item.returns))
            lines.append("")
            if item.name in setters:
                lines.append(f"Readable and settable (to `{setters[item.name]}`).")
            else:
                lines.append("Readable.")
            lines += [inner, ""]
        lines += [outer, ""]


def setup(app):
    app.add_config_value("stubdoc_path", "", "env")
    app.add_config_value("stubdoc_module", "", "env")
    app.add_directive("stubdoc", StubDoc)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
