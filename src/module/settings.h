// The module's settings: the module-level names a run reads its choices from,
// each with the command-line option that rebinds it, the option's
// placeholder, the default the module binds and the option's help, which
// shows that default.  Listed in the order --help shows them.
#pragma once

// X(name, option, metavar, default value, help without the default)
#define SKYRIG_SETTINGS(X)                                                                  \
    X(REGION_NAME, "--region", "NAME", "eu-central-1", "AWS region to work in")             \
    X(IMAGE_ID, "--image-id", "AMI", "ami-03e4617d80176c33c",                               \
      "machine image a new instance is launched from; images are per region")               \
    X(KEY_NAME, "--key-name", "NAME", "norv_tuto_key",                                      \
      "EC2 key pair, saved as NAME.pem in the current directory")                           \
    X(SECURITY_GROUP_NAME, "--security-group", "NAME", "norv_tuto_sg", "security group")    \
    X(INSTANCE_TAG, "--tag", "NAME", "norv_tuto_instance", "Name tag of the instance")      \
    X(CREDENTIALS_FILE_PATH, "--credentials-file", "PATH", "rootkey.csv",                   \
      "file holding the access key pair")

// The help of an option, its default appended.
#define SKYRIG_SETTING_HELP(help, default_value) help " (default: " default_value ")"
