"""The README's recipes, as the README gives them, for the suites that run
them."""

import os
import textwrap

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def readme_recipe(title):
    """The code of the README's paragraph `title`: its first indented block,
    as the README gives it."""
    with open(README) as f:
        after = f.read().split(title, 1)[1].split("\n")
    start = next(i for i, line in enumerate(after) if line.startswith(" " * 6))
    block = []
    for line in after[start:]:
        if line.strip() and not line.startswith(" " * 6):
            break
        block.append(line)
    return textwrap.dedent("\n".join(block))
