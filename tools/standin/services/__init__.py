"""The outside services the stand-in plays. Each module has
add_arguments(parser) for its command-line options and register(registry,
args), which adds its routes, its control endpoints and its reset hook.
Routes are tried in this order, each service's in the order it adds them:
the update server's files match any path, so it comes last, and the push
service still answers when both are given one host."""

from services import collectors, portal, push, updates

SERVICES = (portal, collectors, push, updates)
