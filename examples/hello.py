"""Read, write and list on the built-in test device: the first steps."""

import wicket

with wicket.LocalConnection() as connection, wicket.Client(connection) as client:
    print("msg says:", client.readAll("msg").decode())

    client.write("util/u32", "1234")
    print("u32 now holds:", client.readAll("util/u32").decode())

    client.write("util/enum", "cherry")  # enumerations take names too
    print("enumstr shows:", client.readAll("util/enumstr").decode())

    print("what /util holds:")
    client.ls("/util").ls(True)
