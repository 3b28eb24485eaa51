"""The CLI's web command: serves the device to a browser until Ctrl-C."""


def add_parser(command):
    web = command("web", None, "show the device in a web browser",
                  "Serve a web page with the device's tree, its values with editors, live "
                  "plots and logs, until Ctrl-C. Prints the page's URL, which holds a random "
                  "token that every request needs. Needs the web extra: pip install "
                  "'wicket[web]'.")
    web.set_defaults(device=False)
    web.add_argument("--listen", metavar="HOST:PORT", default="127.0.0.1:8564",
                     help="where to listen (default 127.0.0.1:8564; port 0 picks a free "
                          "one); other than loopback, anyone who learns the URL can use "
                          "the device")
    web.add_argument("--open", action="store_true", help="open the page in a browser")
    return web


def run_web(args, out, open_connection, error_type, failure):
    try:
        from wicket import web
        import aiohttp  # noqa: F401 - the extra's one requirement
    except ImportError:
        raise error_type("the web command needs aiohttp: pip install 'wicket[web]'")
    try:
        web.parse_listen(args.listen)
    except ValueError as error:
        raise error_type(str(error))
    try:
        web.serve(lambda: open_connection(args), args.listen, args.open, out.stream)
    except OSError as error:
        raise failure("cannot listen on %s: %s" % (args.listen, error.strerror or error))
