# The RPC interface between the communicator (hollis) and the components that register with it.
#
# Only the two interface ids and the method ordinals travel in a call; together with the field
# places below (data offsets, pointer slots, struct sizes) they are what peers agree on. Fields are
# declared in an order that yields those places: do not reorder, and add new fields only at the end.

@0xa0d900f7bab3bb46;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("common::rpc");

enum AccErrorCode {
  accSuccess @0;
  accErrorTimeout @1;
  accErrorInternal @2;
  accErrorExternal @3;
  accInvalidInput @4;
  accErrorNotAllowed @5;
  accErrorNotConnected @6;
}

enum CommandStatus {
  commandRECEIVED @0;
  commandRUNNING @1;
  commandCOMPLETED @2;
  commandERROR @3;
}

enum HttpVerb {
  get @0;
  post @1;
  put @2;
  delete @3;
}

# A command handed from the broker to hollis and from hollis to the component that serves it.
struct Command {
  cmdType @0 :Text;            # ptr 0
  invocationType @1 :Text;     # ptr 1
  cmdData @2 :Data;            # ptr 2
  parameters @3 :Text;         # ptr 3
  destination @4 :Text;        # ptr 4
  metadata @5 :Text;           # ptr 5
  invocationID @6 :Text;       # ptr 6
}

# Served by each component; hollis pushes configuration and commands through it.
interface ComponentCallbacks @0xd236167dcd0b0c02 {
  onConfig @0 (configData :Data, configChecksum :Data, configRequestContext :Data)
      -> (res :AccErrorCode);
  onCommand @1 (command :Command) -> (res :AccErrorCode);
}

# The bootstrap capability of every connection to the RPC socket.
interface Hollis @0xb41ce42a5a2ac212 {
  register @0 (componentName :Text, callbacks :ComponentCallbacks, initContext :Data)
      -> (sessionId :Int32, res :AccErrorCode);

  unregister @1 (sessionId :Int32) -> ();

  uploadEvent @2 (sessionId :Int32, eventType :Text, data :Data) -> (res :AccErrorCode);

  beacon @3 (sessionId :Int32, beaconType :Text, data :Data)
      -> (res :AccErrorCode, response :Data);

  notifyConfig @4 (sessionId :Int32, targetComponent :Text, configData :Data,
                   configChecksum :Data, configRequestContext :Data)
      -> (res :AccErrorCode);

  httpRequest @5 (sessionId :Int32, requestType :Text, verb :HttpVerb, suffix :Text,
                  requestHeaders :Data, requestBody :Data)
      -> (statusCode :Int32, res :AccErrorCode, responseHeaders :Data, responseBody :Data);

  reportMetric @6 (sessionId :Int32, name :Text, value :Int64, kind :Text, label :Text,
                   tags :Data)
      -> (res :AccErrorCode);

  reportMetrics @7 (sessionId :Int32, data :Data) -> (res :AccErrorCode);

  getEnv @8 (sessionId :Int32) -> (res :AccErrorCode, props :Data);

  notifyCommand @9 (sessionId :Int32, command :Command) -> (res :AccErrorCode);

  updateCommandStatus @10 (sessionId :Int32, commandStatus :CommandStatus,
                           commandMessage :Text, invocationId :Text)
      -> (res :AccErrorCode);
}
