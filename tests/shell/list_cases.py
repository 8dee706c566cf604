"""Prints the test classes of a unittest file, one per line: every class with a test_
method of its own or inherited from a class of the same file (read, never imported)."""
import ast
import sys


def main(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def has_tests(node, seen=()):
        if any(isinstance(item, ast.FunctionDef) and item.name.startswith("test")
               for item in node.body):
            return True
        return any(isinstance(base, ast.Name) and base.id in classes and base.id not in seen
                   and has_tests(classes[base.id], seen + (node.name,)) for base in node.bases)

    for name, node in classes.items():
        if has_tests(node):
            print(name)


if __name__ == "__main__":
    main(sys.argv[1])
