#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/records/VKPBPropertiesChanged.h"
#include "daemon/messaging/VKRemoteObject.h"
#include "daemon/messaging/VKRemoteObjectClassCPropertyCodec.h"
#include "framework/veskregistry/VKPBTermsEvent.h"
#include "framework/veskregistry/VKTermsEvent.h"
#include "platform/runtime/value.h"

class VKRemoteObjectClassC;
using VKRemoteObjectClassCRef = std::shared_ptr<VKRemoteObjectClassC>;

inline constexpr const char* kVKRemoteObjectClassCServiceName = "com.orvix.private.fernix.bluetoothregistryclassc";
// A terms request that got no answer.
inline constexpr const char* kVKRemoteObjectClassCNoResponseErrorDomain = "com.orvix.veskregistry.remoteobject";

// Implemented by the daemon and by the terms service; called on the client queue, and
// only for messages whose sender the messaging service knows.
class VKRemoteObjectClassCDelegate : public virtual VKRemoteObjectDelegate {
 public:
  using AddTermsResponseBlock = std::function<void(const platform::ErrorRef& error)>;
  using CheckTermsResponseBlock = std::function<void(bool acknowledged, const platform::ErrorRef& error)>;

  virtual void remoteObject_receivedPropertyChanges_isAllProperties_fromMXRBTUUID(
      const VKRemoteObjectClassCRef& remoteObject, const platform::Value::Dictionary& properties,
      bool isAllProperties, const platform::UUID& mxrBTUUID) = 0;
  // `request` is handed back to sendPropertyResponseWithTimeout_... to answer it.
  virtual void remoteObject_receivedPropertyRequestWithRequestIdentifier_fromMXRBTUUID(
      const VKRemoteObjectClassCRef& remoteObject, const VKRemoteObjectMessageRef& request,
      const platform::UUID& mxrBTUUID) = 0;
  // The response blocks may be called from any queue but the endpoint's service queue.
  virtual void remoteObject_receivedAddTermsEvent_fromMXRBTUUID_responseBlock(
      const VKRemoteObjectClassCRef& remoteObject, const std::shared_ptr<VKTermsEvent>& event,
      const platform::UUID& mxrBTUUID, AddTermsResponseBlock responseBlock) = 0;
  virtual void remoteObject_receivedCheckTermsEvent_fromMXRBTUUID_responseBlock(
      const VKRemoteObjectClassCRef& remoteObject, const std::shared_ptr<VKTermsEvent>& event,
      const platform::UUID& mxrBTUUID, CheckTermsResponseBlock responseBlock) = 0;
};

// The endpoint on the class-C service: device properties both ways, and the terms
// events of the terms service. Every caller's block runs once, on the client queue.
class VKRemoteObjectClassC : public VKRemoteObject {
 public:
  using SentBlock = std::function<void(bool sent)>;
  using PropertiesBlock = std::function<void(const std::optional<platform::Value::Dictionary>& properties)>;
  using AddTermsBlock = std::function<void(const platform::ErrorRef& error)>;
  using CheckTermsBlock = std::function<void(bool acknowledged, const platform::ErrorRef& error)>;

  static VKRemoteObjectClassCRef initWithDelegate_andQueue(const std::shared_ptr<VKRemoteObjectClassCDelegate>& delegate,
                                                           platform::DispatchQueueRef queue);

  // An empty set that is not the complete one sends nothing and reports YES.
  void sendPropertyChanges_isAllProperties_toMXRBTUUID_withSentBlock(const platform::Value::Dictionary& properties,
                                                                     bool isAllProperties,
                                                                     const std::optional<platform::UUID>& mxrBTUUID,
                                                                     SentBlock sentBlock);
  // The block gets the phone's complete set, or none on failure or time-out.
  void sendPropertyRequestWithTimeout_toMXRBTUUID_withResponseBlock(std::optional<double> timeout,
                                                                    const std::optional<platform::UUID>& mxrBTUUID,
                                                                    PropertiesBlock responseBlock);
  void sendPropertyResponseWithTimeout_withProperties_withRequestIdentifier_withSentBlock(
      std::optional<double> timeout, const platform::Value::Dictionary& properties,
      const VKRemoteObjectMessageRef& request, SentBlock sentBlock);
  // No answer within 30 s gives the error kVKRemoteObjectClassCNoResponseErrorDomain, code 0.
  void addTermsEvent_toMXRBTUUID_withResponseBlock(const std::shared_ptr<VKPBTermsEvent>& event,
                                                   const std::optional<platform::UUID>& mxrBTUUID,
                                                   AddTermsBlock responseBlock);
  void checkTermsEvent_toMXRBTUUID_withResponseBlock(const std::shared_ptr<VKPBTermsEvent>& event,
                                                     const std::optional<platform::UUID>& mxrBTUUID,
                                                     CheckTermsBlock responseBlock);

  // The property codec.
  static std::shared_ptr<VKPBPropertyValue> _packPropertyValue(const platform::Value& value) {
    return VKRemoteObjectClassCPropertyCodec::_packPropertyValue(value);
  }
  static std::shared_ptr<VKPBProperty> _packProperty_withValue(const std::string& name, const platform::Value& value) {
    return VKRemoteObjectClassCPropertyCodec::_packProperty_withValue(name, value);
  }
  static std::shared_ptr<VKPBPropertiesChanged> packProperties_thisIsAllOfThem(
      const platform::Value::Dictionary& properties, bool thisIsAllOfThem) {
    return VKRemoteObjectClassCPropertyCodec::packProperties_thisIsAllOfThem(properties, thisIsAllOfThem);
  }
  static platform::Value _unpackPropertyValue(const std::shared_ptr<VKPBPropertyValue>& value) {
    return VKRemoteObjectClassCPropertyCodec::_unpackPropertyValue(value);
  }
  static platform::Value _unpackProperty_name(const std::shared_ptr<VKPBProperty>& property,
                                              std::optional<std::string>* name) {
    return VKRemoteObjectClassCPropertyCodec::_unpackProperty_name(property, name);
  }
  static platform::Value::Dictionary _unpackProperties(const std::vector<std::shared_ptr<VKPBProperty>>& properties) {
    return VKRemoteObjectClassCPropertyCodec::_unpackProperties(properties);
  }

  void mxrHandlePropertiesChanged(const VKRemoteObjectMessageRef& message);
  void mxrHandlePropertyRequest(const VKRemoteObjectMessageRef& message);
  void mxrHandleAddTermsEvent(const VKRemoteObjectMessageRef& message);
  void mxrHandleCheckTermsEvent(const VKRemoteObjectMessageRef& message);

  // A property change writes the sender's registry record: only known senders are heard.
  bool messagesShouldHaveValidSender() const override { return true; }
  std::string className() const override { return "VKRemoteObjectClassC"; }

 protected:
  friend class VKRemoteObject;
  VKRemoteObjectClassC(const std::shared_ptr<VKRemoteObjectClassCDelegate>& delegate, platform::DispatchQueueRef queue);
  void registerProtobufHandlers() override;

 private:
  std::shared_ptr<VKRemoteObjectClassCDelegate> classCDelegate() const;
  VKRemoteObjectClassCRef self();
};
